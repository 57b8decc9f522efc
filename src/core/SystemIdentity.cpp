/*
 * Derives fresh ids and the short host and user names from Qt's system queries.
 */
#include "core/SystemIdentity.h"

#include <QStandardPaths>
#include <QSysInfo>
#include <QUuid>

QString generateId()
{
    QString text = QUuid::createUuid().toString();
    text.remove(QLatin1Char('-'));
    // The text is 34 characters by now, 32 digits between two braces; starting at 1 skips the
    // opening one.
    return text.mid(1, 32);
}

QString localHostName()
{
    const QString host = QSysInfo::machineHostName();
    const int dot = host.indexOf(QLatin1Char('.'));
    return dot < 0 ? host : host.left(dot);
}

QString currentUserName()
{
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    return home.mid(home.lastIndexOf(QLatin1Char('/')) + 1);
}
