#include "core/LogDevice.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QApplication::setOrganizationDomain(QStringLiteral("tandrel.example"));
    QApplication::setApplicationName(QStringLiteral("Tandrel"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.349"));
    QApplication app(argc, argv);
    LOG_INFO.noquote() << "Tandrel" << QApplication::applicationVersion();
    return 0;
}
