// The job's state file: format version (qint32 1), the folder table, then the
// file table, in the toolkit's hash stream form at stream version 17. The file
// is replaced whole through a temporary file, and a file that does not read
// back cleanly is refused, so a crash or a full disk never turns into an empty
// baseline (which would make every file "new" on both sides).

#include "core/DataStream.h"
#include "core/Folder.h"
#include "core/LogDevice.h"

#include <QFile>
#include <QSaveFile>

namespace {

constexpr qint32 FormatVersion = 1;

// Reads one table; false when the data ends early or is corrupt. Unlike the
// toolkit's reader it never builds duplicate keys from a damaged file.
template <typename Entry> bool readTable(QDataStream &in, QHash<QString, Entry> &table)
{
    quint32 count = 0;
    in >> count;
    if (in.status() != QDataStream::Ok)
        return false;
    // A pair takes at least 25 bytes, so a damaged count cannot make the
    // reservation larger than the data.
    const qint64 available = in.device() ? in.device()->bytesAvailable() : 0;
    table.reserve(int(qMin<qint64>(count, available / 25)));
    QString key;
    Entry entry;
    for (quint32 i = 0; i < count; ++i) {
        in >> key >> entry;
        if (in.status() != QDataStream::Ok)
            return false;
        if (entry.relPath == key)
            entry.relPath = key; // one shared string for both
        table.insert(key, entry);
    }
    return true;
}

// True when key lies in or below an excluded path and no include path lies
// below that excluded path.
bool droppedByExcludes(const QString &key, const QSet<QString> &excludeList, const QSet<QString> &includeList)
{
    for (const QString &excluded : excludeList) {
        if (key == excluded)
            return true;
        const QString prefix = excluded.endsWith(QLatin1Char('/')) ? excluded : excluded + QLatin1Char('/');
        if (!key.startsWith(prefix))
            continue;
        bool includedBelow = false;
        for (const QString &included : includeList) {
            if (included.startsWith(prefix)) {
                includedBelow = true;
                break;
            }
        }
        if (!includedBelow)
            return true;
    }
    return false;
}

template <typename Entry>
void dropExcluded(QHash<QString, Entry> &table, const QSet<QString> &excludeList,
                  const QSet<QString> &includeList)
{
    for (auto it = table.begin(); it != table.end();) {
        if (droppedByExcludes(it.key(), excludeList, includeList))
            it = table.erase(it);
        else
            ++it;
    }
}

} // namespace

int Folder::readState(const QString &path, bool keepWriting)
{
    QFile file(path);
    if (!file.exists()) {
        files.clear();
        folders.clear();
        LOG_DEBUG << "no database file to initialise from. Path:" << path;
        return 0;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_ERROR << "opening of" << path << "failed with error" << file.errorString();
        return file.error();
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        LOG_ERROR << "reading of" << path << "failed with error" << file.errorString();
        return file.error();
    }
    file.close();

    DataStream in(bytes);
    qint32 version = 0;
    in >> version;
    if (in.status() != QDataStream::Ok || version != FormatVersion) {
        LOG_ERROR << "file" << path << "has an invalid format";
        return 1;
    }
    FolderEntryList loadedFolders;
    FileEntryList loadedFiles;
    if (!readTable(in, loadedFolders) || !readTable(in, loadedFiles) || !in.atEnd()) {
        LOG_ERROR << "file" << path << "has an invalid format: damaged or cut short, the baseline is kept";
        return 1;
    }

    if (!excludeList.isEmpty()) {
        dropExcluded(loadedFolders, excludeList, includeList);
        dropExcluded(loadedFiles, excludeList, includeList);
    }
    folders.swap(loadedFolders);
    files.swap(loadedFiles);
    initialised = true;
    if (keepWriting) {
        statePath = path;
        persistent = true;
    }
    return 0;
}

int Folder::writeState(const QString &path)
{
    QByteArray bytes;
    {
        DataStream out(&bytes, QIODevice::WriteOnly);
        out << FormatVersion << folders << files;
        if (out.status() != QDataStream::Ok) {
            LOG_ERROR << "could not write folder state" << path << "error="
                      << "stream error" << out.status();
            return QFileDevice::WriteError;
        }
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        LOG_ERROR << "could not write folder state" << path << "error=" << file.errorString();
        return file.error();
    }
    // The temporary file takes over an existing file's mode; the state file
    // is the owner's alone in any case.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The error is read before commit, which closes the file and forgets it.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        // A short write sets no error of its own (the disk is full or the file
        // too large for this process).
        const bool shortWrite = file.error() == QFileDevice::NoError;
        const int error = shortWrite ? QFileDevice::WriteError : file.error();
        LOG_ERROR << "could not write folder state" << path
                  << "error=" << (shortWrite ? QStringLiteral("written only in part") : file.errorString());
        file.cancelWriting();
        return error;
    }
    if (!file.commit()) {
        const int error = file.error() != QFileDevice::NoError ? file.error() : QFileDevice::WriteError;
        LOG_ERROR << "could not write folder state" << path << "error=" << file.errorString();
        return error;
    }
    return 0;
}
