#include "core/Settings.h"

#include "core/DataStream.h"
#include "core/LogDevice.h"
#include "core/SyncEntry.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSaveFile>

namespace {
const QFileDevice::Permissions OwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
}

Settings::Settings(const QString &path) : path(path) {}

void Settings::setValue(const QString &key, const QVariant &value)
{
    const auto it = map.constFind(key);
    if (it != map.constEnd() && *it == value)
        return;
    map.insert(key, value);
}

int Settings::read()
{
    map.clear();
    unreadable = false;
    damagedCopy.clear();
    error.clear();
    // The job list is stored as a user type; its stream operators must be
    // known before a variant of it can be read.
    registerSyncTypes();

    QFile file(path);
    if (!file.exists()) {
        LOG_WARNING << "no settings file found";
        return 0;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        LOG_ERROR << "error reading settings" << error;
        keepAside();
        tellUser(tr("Error loading settings file"), tr("The settings file could not be read.") +
                                                        QLatin1Char('\n') +
                                                        tr("The error was: %1").arg(error));
        return 1;
    }

    DataStream in(&file);
    qint32 version = 0;
    in >> version;
    if (in.status() != QDataStream::Ok || version != FormatVersion) {
        file.close();
        error = QStringLiteral("unknown settings format version");
        LOG_ERROR << "error reading settings: format version" << version << "size" << QFileInfo(path).size();
        keepAside();
        tellUser(tr("Error loading settings file"),
                 tr("The settings file was from a previous version and could not be read.") +
                     QLatin1Char('\n'));
        return 1;
    }

    QMap<QString, QVariant> loaded;
    in >> loaded;
    const bool clean = in.status() == QDataStream::Ok && file.atEnd();
    file.close();
    if (!clean) {
        error = QStringLiteral("the settings file is damaged");
        LOG_ERROR << "error reading settings: damaged entries, stream status" << int(in.status());
        keepAside();
        tellUser(tr("Error loading settings file"), tr("The settings file could not be read.") +
                                                        QLatin1Char('\n') +
                                                        tr("The error was: %1").arg(error));
        return 1;
    }
    map = loaded;
    return 0;
}

void Settings::keepAside()
{
    unreadable = true;
    QString target = path + QStringLiteral(".damaged");
    for (int n = 1; QFileInfo::exists(target); ++n)
        target = path + QStringLiteral(".damaged.") + QString::number(n);
    if (QFile::copy(path, target)) {
        QFile::setPermissions(target, OwnerOnly);
        damagedCopy = target;
        LOG_WARNING << "unreadable settings file kept as" << target;
    } else {
        LOG_ERROR << "unreadable settings file could not be copied to" << target
                  << "- it will not be overwritten";
    }
}

void Settings::tellUser(const QString &title, const QString &text) const
{
    QString message = text;
    if (!damagedCopy.isEmpty())
        message += QLatin1Char('\n') + tr("A copy of the file was kept as %1.").arg(damagedCopy);
    else
        message +=
            QLatin1Char('\n') +
            tr("The file could not be copied aside; it will not be overwritten until the problem is solved.");
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        QMessageBox::critical(nullptr, title, message, QMessageBox::Ok);
}

int Settings::write()
{
    if (unreadable && damagedCopy.isEmpty()) {
        error =
            tr("The settings file could not be read and no copy of it could be kept, so it is not replaced.");
        LOG_ERROR << "error writing settings: the unreadable file has no copy, not replacing it";
        return 1;
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
        LOG_ERROR << "error writing settings" << error;
        return 1;
    }
    // Owner-only before the first byte goes in; the data folder is owner-only too.
    if (!file.setPermissions(OwnerOnly)) {
        error = file.errorString();
        LOG_ERROR << "settings file's permissions could not be updated" << error;
        file.cancelWriting();
        return 1;
    }
    DataStream out(&file);
    out << FormatVersion << map;
    if (out.status() != QDataStream::Ok) {
        error = file.errorString();
        LOG_ERROR << "error writing settings" << error;
        file.cancelWriting();
        return 1;
    }
    if (!file.commit()) {
        error = file.errorString();
        LOG_ERROR << "error writing settings" << error;
        return 1;
    }
    unreadable = false;
    damagedCopy.clear();
    error.clear();
    return 0;
}
