#include "core/Settings.h"

#include "core/CheckedSave.h"
#include "core/DataStream.h"
#include "core/LogDevice.h"
#include "core/SyncEntry.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSaveFile>

#include <new>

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

namespace {

// A key, a variant head and no value at all.
constexpr qint64 MinEntryBytes = 4 + 4 + 1;

// The value types the program keeps here: switches, the time of the last
// update check, texts and the job list. Nothing else is read, so no stored
// count reaches a generic container reader and no picture is decoded.
bool readValue(QDataStream &in, QVariant &value)
{
    quint32 type = 0;
    QByteArray userType;
    if (!DataStream::readVariantHead(in, type, userType))
        return false;
    if (type != QMetaType::User)
        return DataStream::readPlainValue(in, type, value,
                                          {QMetaType::Bool, QMetaType::UInt, QMetaType::QString});
    if (userType != "SyncEntryList")
        return DataStream::refuse(in);
    SyncEntryList jobs;
    in >> jobs;
    if (in.status() != QDataStream::Ok)
        return false;
    value = QVariant::fromValue(jobs);
    return true;
}

// The map in the toolkit's form (count, then key and value pairs), read by
// hand; a key stored twice is damage, the program never writes one.
bool readMap(QDataStream &in, QMap<QString, QVariant> &map)
{
    quint32 count = 0;
    if (!DataStream::readCount(in, count, MinEntryBytes))
        return false;
    QMap<QString, QVariant> read;
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        QVariant value;
        if (!DataStream::readString(in, key) || !readValue(in, value))
            return false;
        if (read.contains(key))
            return DataStream::refuse(in);
        read.insert(key, value);
    }
    map.swap(read);
    return true;
}

} // namespace

bool Settings::parse(const QByteArray &bytes, qint32 &version, QMap<QString, QVariant> &map)
{
    // The job list is stored as a user type; a variant of it must be known
    // to the toolkit before anything hands one on.
    registerSyncTypes();
    version = 0;
    map.clear();
    DataStream in(bytes);
    in >> version;
    if (in.status() != QDataStream::Ok || version != FormatVersion)
        return false;
    if (readMap(in, map) && in.atEnd())
        return true;
    map.clear();
    return false;
}

int Settings::read()
{
    map.clear();
    unreadable = false;
    damagedCopy.clear();
    error.clear();
    // A variant of the job list must be known to the toolkit before anything
    // hands one on, also when no file is read.
    registerSyncTypes();
    removeLeftovers();

    QFile file(path);
    if (!file.exists()) {
        LOG_WARNING << "no settings file found";
        return 0;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        LOG_ERROR << "error reading settings" << error;
        // What cannot be read cannot be copied either; it is never written over.
        unreadable = true;
        tellUser(tr("The settings file could not be read.") + QLatin1Char('\n') +
                 tr("The error was: %1").arg(error));
        return 1;
    }

    QByteArray bytes;
    qint32 version = 0;
    bool clean = false;
    bool outOfMemory = false;
    QMap<QString, QVariant> loaded;
    // The readers allocate no more than the file holds, but a file of
    // gigabytes still may not fit: that is a damaged file too.
    try {
        bytes = file.readAll();
        file.close();
        clean = parse(bytes, version, loaded);
    } catch (const std::bad_alloc &) {
        LOG_ERROR << "error reading settings: out of memory, size" << QFileInfo(path).size();
        loaded.clear();
        outOfMemory = true;
    }

    // Too short to hold even the version: a power cut or a full disk, not an
    // older program.
    const bool tooShort = bytes.size() < int(sizeof(qint32));
    if (!outOfMemory && !tooShort && version != FormatVersion) {
        error = QStringLiteral("unknown settings format version");
        LOG_ERROR << "error reading settings: format version" << version << "size" << QFileInfo(path).size();
        keepAside(bytes);
        tellUser(tr("The settings file was from a previous version and could not be read.") +
                 QLatin1Char('\n'));
        return 1;
    }
    if (!clean) {
        error = tr("The settings file is empty or damaged and could not be read.");
        LOG_ERROR << "error reading settings:" << (tooShort ? "empty or cut short" : "damaged entries")
                  << "size" << bytes.size();
        keepAside(bytes);
        tellUser(error + QLatin1Char('\n'));
        return 1;
    }
    map.swap(loaded);
    return 0;
}

void Settings::removeLeftovers() const
{
    // The temporary files of an interrupted write are named after the file
    // and six random letters or digits; one killed at the rename is a full
    // copy of the job list that nothing would ever remove. Only one instance
    // runs, so no write of another is in flight.
    const QFileInfo info(path);
    const QRegularExpression leftover(QStringLiteral("^") + QRegularExpression::escape(info.fileName()) +
                                      QStringLiteral("\\.[A-Za-z0-9]{6}$"));
    const QDir folder = info.absoluteDir();
    for (const QString &name : folder.entryList({info.fileName() + QStringLiteral(".??????")},
                                                QDir::Files | QDir::Hidden | QDir::System)) {
        if (!leftover.match(name).hasMatch())
            continue;
        if (QFile::remove(folder.filePath(name)))
            LOG_WARNING << "removed the leftover of an interrupted settings write" << name;
        else
            LOG_ERROR << "could not remove the leftover of an interrupted settings write" << name;
    }
}

void Settings::keepAside(const QByteArray &bytes)
{
    unreadable = true;
    // The same damaged file met at every start is kept once: an earlier copy
    // with the same bytes is the copy. A different damaged file gets a new one.
    QString target = path + QStringLiteral(".damaged");
    for (int n = 1; QFileInfo::exists(target); ++n) {
        QFile earlier(target);
        if (earlier.size() == bytes.size() && earlier.open(QIODevice::ReadOnly) &&
            earlier.readAll() == bytes) {
            damagedCopy = target;
            LOG_WARNING << "unreadable settings file already kept as" << target;
            return;
        }
        target = path + QStringLiteral(".damaged.") + QString::number(n);
    }
    if (QFile::copy(path, target)) {
        QFile::setPermissions(target, OwnerOnly);
        damagedCopy = target;
        LOG_WARNING << "unreadable settings file kept as" << target;
    } else {
        LOG_ERROR << "unreadable settings file could not be copied to" << target
                  << "- it will not be overwritten";
    }
}

QString Settings::keepCopy()
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_ERROR << "settings file could not be read to keep a copy" << file.errorString();
        unreadable = true;
        damagedCopy.clear();
        return QString();
    }
    keepAside(file.readAll());
    return damagedCopy;
}

void Settings::tellUser(const QString &text) const
{
    QString message = text + QLatin1Char('\n') + tr("Your jobs were not loaded.") + QLatin1Char(' ');
    if (!damagedCopy.isEmpty())
        message += tr("A copy of the file was kept as %1. The next change of the settings replaces the file.")
                       .arg(damagedCopy);
    else
        message +=
            tr("The file could not be copied aside; it will not be overwritten until the problem is solved.");
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        QMessageBox::critical(nullptr, tr("Error loading settings file"), message, QMessageBox::Ok);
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
    // The map is small and sits in the file's buffer until the flush: a full
    // disk shows only there.
    if (!CheckedSave::commit(file, &error, out.status() == QDataStream::Ok)) {
        LOG_ERROR << "error writing settings" << error;
        return 1;
    }
    unreadable = false;
    damagedCopy.clear();
    error.clear();
    return 0;
}
