// The program's entry: the application's identity (it decides the data
// folder), the options that answer on the console, the application object,
// the main window and its start-up sequence, then the event loop.

#include "app/MainWindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QApplication::setOrganizationDomain(QStringLiteral("xelsecurity.example"));
    QApplication::setApplicationName(QStringLiteral("Tandrel"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.349"));

    // Help, version and a reset without the debug log's file chooser need no
    // display and no window: they are answered before either exists.
    {
        const QCoreApplication console(argc, argv);
        const MainWindow::CommandLine options = MainWindow::parseCommandLine(QCoreApplication::arguments());
        if (options.reset && !options.debug)
            return MainWindow::resetDataFolder() ? 0 : 1;
    }

    QApplication app(argc, argv);
    // The socket layer needs no start or stop on this platform.

    int exitCode = 0;
    {
        MainWindow window;
        if (window.init()) {
            window.show();
            exitCode = app.exec();
        } else if (window.endInProgress()) {
            // Asked to end during start-up: the jobs made by then still end
            // within the bound, with nothing on screen.
            exitCode = app.exec();
        }
    }
    return exitCode;
}
