#include "remote/smb/SMBFile.h"

#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "remote/smb/SMBConnection.h"
#include "remote/smb/SmbClient.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::function<void(qint64)> &transferHook()
{
    static std::function<void(qint64)> hook;
    return hook;
}

void reportBlock(qint64 done)
{
    if (transferHook())
        transferHook()(done);
}

bool aborted(const std::atomic<bool> *abortFlag)
{
    return abortFlag && *abortFlag;
}

bool isPlainFileName(const QString &name)
{
    return PathGuard::isSafeRelativePath(name) && !name.contains(QLatin1Char('/'));
}

// Folder part of a relative path, with its trailing "/" (empty at the top).
QString folderPart(const QString &relativePath)
{
    const int cut = relativePath.lastIndexOf(QLatin1Char('/'));
    return cut < 0 ? QString() : relativePath.left(cut + 1);
}

QString namePart(const QString &relativePath)
{
    return relativePath.mid(relativePath.lastIndexOf(QLatin1Char('/')) + 1);
}

// The text of a failed upload whose name the share cannot take; the job's
// page shows it, so it names the file.
QString refusedName(const QString &relativePath)
{
    return QStringLiteral("the share refuses the name \"%1\"").arg(relativePath);
}

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

SMBFile::SMBFile(SMBConnection *settings, QString path, QObject *parent)
    : SMBObject(parent), connection(settings), relative(std::move(path))
{
    bool reused = false;
    context = connection->openSession(relative, &shareConnected, &reused);
    if (shareConnected)
        lookUp();
    if (reused && found == Unknown) {
        // The idle session no longer reaches the share (the server restarted,
        // or dropped it): one new session decides.
        SMBConnection::discard(context);
        context = connection->openFreshSession(relative, &shareConnected);
        if (shareConnected)
            lookUp();
    }
}

SMBFile::~SMBFile()
{
    close();
}

void SMBFile::lookUp()
{
    struct stat st;
    if (context->stat(connection->urlOf(relative), &st)) {
        found = Present;
        directory = S_ISDIR(st.st_mode);
        fileSize = directory ? 0 : qint64(st.st_size);
        modified = QDateTime::fromSecsSinceEpoch(st.st_mtime);
    } else {
        found = SmbClient::isNotFound(context->lastError()) ? Absent : Unknown;
    }
}

QString SMBFile::fileName() const
{
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? relative : parts.last();
}

QString SMBFile::errorString() const
{
    return errorText(context.get());
}

bool SMBFile::open(OpenMode mode)
{
    if (!shareConnected || handle)
        return false;
    handle = context->open(connection->urlOf(relative), mode);
    if (!handle)
        return false;
    lookUp();
    position = 0;
    readError = false;
    return true;
}

QByteArray SMBFile::read(qint64 maxlen)
{
    const qint64 limit = (maxlen > 0 && maxlen <= SmbClient::BlockSize) ? maxlen : SmbClient::BlockSize;
    const qint64 wanted = qMin(limit, fileSize - position);
    if (wanted <= 0)
        return QByteArray();
    QByteArray buffer(int(wanted), Qt::Uninitialized);
    const qint64 got = context->read(handle, buffer.data(), wanted);
    if (got <= 0) {
        // An end before the size the look-up gave means the file changed or
        // the session broke: either way the data is not all there.
        readError = true;
        return QByteArray();
    }
    buffer.truncate(int(got));
    position += got;
    return buffer;
}

qint64 SMBFile::write(const QByteArray &data)
{
    if (!handle)
        return -1;
    return context->write(handle, data.constData(), data.size());
}

bool SMBFile::close()
{
    if (!handle)
        return true;
    _SMBCFILE *closing = handle;
    handle = nullptr;
    return context->close(closing);
}

bool SMBFile::remove()
{
    return shareConnected && context->unlink(connection->urlOf(relative));
}

bool SMBFile::rename(const QString &newName)
{
    if (newName == fileName())
        return true;
    if (!shareConnected || !isPlainFileName(newName)) {
        qDebug() << "ERROR renaming file:"
                 << (shareConnected ? QStringLiteral("not a file name") : errorString());
        return false;
    }
    // The library replaces an existing target; a rename here must never
    // overwrite, so a conflict copy already standing there stays.
    const QString target = folderPart(relative) + newName;
    struct stat st;
    if (context->stat(connection->urlOf(target), &st)) {
        // On a share that ignores case, a name that differs only in case
        // finds the entry itself: that is no other entry to keep. The
        // folder's listing, which shows names as they are, tells: this
        // entry is the only one of that name whatever the case.
        bool itself = false;
        QList<SmbDirEntry> listed;
        if (newName.compare(fileName(), Qt::CaseInsensitive) == 0 &&
            context->listDirectory(connection->urlOf(folderPart(relative)), &listed)) {
            int alike = 0;
            for (const SmbDirEntry &entry : qAsConst(listed))
                alike += entry.name.compare(newName, Qt::CaseInsensitive) == 0 ? 1 : 0;
            itself = alike == 1 && std::any_of(listed.cbegin(), listed.cend(),
                                               [this](const SmbDirEntry &e) { return e.name == fileName(); });
        }
        if (!itself) {
            qDebug() << "ERROR renaming file:"
                     << "target exists";
            return false;
        }
        if (!context->rename(connection->urlOf(relative), connection->urlOf(target))) {
            qDebug() << "ERROR renaming file:" << errorString();
            return false;
        }
        return true;
    }
    if (!SmbClient::isNotFound(context->lastError()) ||
        !context->rename(connection->urlOf(relative), connection->urlOf(target))) {
        qDebug() << "ERROR renaming file:" << errorString();
        return false;
    }
    return true;
}

bool SMBFile::setModificationTime(SMBConnection *settings, const QString &relativePath, const QDateTime &time)
{
    bool connected = false;
    bool reused = false;
    SmbSession session = settings->openSession(relativePath, &connected, &reused);
    if (!connected)
        return false;
    bool done = session->setTimes(settings->urlOf(relativePath), time);
    if (!done && reused && time.isValid() && !SmbClient::isNotFound(session->lastError())) {
        SMBConnection::discard(session);
        session = settings->openFreshSession(relativePath, &connected);
        done = connected && session->setTimes(settings->urlOf(relativePath), time);
    }
    if (!done) {
        qDebug() << "Compund command sequence returned error:" << -session->lastError();
        return false;
    }
    return true;
}

void SMBFile::setTransferHook(std::function<void(qint64)> hook)
{
    transferHook() = std::move(hook);
}

int SMBFile::upload(SMBConnection *settings, const QString &localPath, const QString &relativePath,
                    const std::atomic<bool> *abortFlag, QString *error, SMBEntry *written)
{
    if (written) {
        *written = SMBEntry();
        written->path = relativePath;
        written->name = namePart(relativePath);
    }
    QFile local(localPath);
    if (!local.open(QIODevice::ReadOnly)) {
        setError(error, local.errorString());
        return FileUtils::CopySourceError;
    }
    const QDateTime time = QFileInfo(local).lastModified();
    if (!PathGuard::isSafeRelativePath(relativePath)) {
        setError(error, refusedName(relativePath));
        return FileUtils::CopyOpenError;
    }
    if (!time.isValid()) {
        setError(error, QStringLiteral("the file has no usable modification time"));
        return FileUtils::CopyOpenError;
    }
    const QString temporary = folderPart(relativePath) + temporaryCopyName(namePart(relativePath));
    const QByteArray temporaryUrl = settings->urlOf(temporary);
    bool connected = false;
    bool reused = false;
    SmbSession session = settings->openSession(temporary, &connected, &reused);
    _SMBCFILE *file = connected ? session->open(temporaryUrl, WriteTruncate) : nullptr;
    if (!file && connected && reused && !SmbClient::isNotFound(session->lastError())) {
        SMBConnection::discard(session);
        session = settings->openFreshSession(temporary, &connected);
        file = connected ? session->open(temporaryUrl, WriteTruncate) : nullptr;
    }
    if (!file) {
        // The server answers a name with characters SMB does not allow
        // (? * : | < > " and control characters) with "invalid parameter".
        setError(error, connected && session->lastError() == EINVAL ? refusedName(relativePath)
                                                                    : session->errorString());
        return FileUtils::CopyOpenError;
    }

    int result = FileUtils::CopyDone;
    qint64 done = 0;
    while (!local.atEnd()) {
        if (aborted(abortFlag)) {
            result = FileUtils::CopyAborted;
            break;
        }
        const QByteArray block = local.read(SmbClient::BlockSize);
        if (block.isEmpty()) {
            setError(error, local.errorString());
            result = FileUtils::CopyReadError;
            break;
        }
        if (session->write(file, block.constData(), block.size()) != block.size()) {
            setError(error, session->errorString());
            result = FileUtils::CopyWriteError;
            break;
        }
        done += block.size();
        reportBlock(done);
    }
    if (local.error() != QFileDevice::NoError && result == FileUtils::CopyDone) {
        setError(error, local.errorString());
        result = FileUtils::CopyReadError;
    }
    const bool closed = session->close(file);
    if (result == FileUtils::CopyDone && (!closed || !session->setTimes(temporaryUrl, time) ||
                                          !session->rename(temporaryUrl, settings->urlOf(relativePath)))) {
        setError(error, session->errorString());
        result = FileUtils::CopyWriteError;
    }
    if (result != FileUtils::CopyDone) {
        session->unlink(temporaryUrl); // a leftover is removed by the next scan
        if (result == FileUtils::CopyWriteError)
            SMBConnection::discard(session);
        return result;
    }
    // What was written is known: every byte went out, the time was stamped in
    // whole seconds, and the rename put it in place. No look-up is needed.
    if (written) {
        written->type = SMBEntry::File;
        written->size = done;
        written->modified = QDateTime::fromSecsSinceEpoch(time.toSecsSinceEpoch(), Qt::UTC);
        written->accessed = written->modified;
    }
    return result;
}

int SMBFile::download(SMBConnection *settings, const QString &relativePath, const QString &localPath,
                      const std::atomic<bool> *abortFlag, QString *error)
{
    SMBFile remote(settings, relativePath);
    if (!remote.exists() || remote.isDir() || !remote.open(ReadOnly)) {
        setError(error, remote.errorString());
        return FileUtils::CopySourceError;
    }
    const QFileInfo target(localPath);
    const QString temporary = target.absolutePath() + QLatin1Char('/') + temporaryCopyName(target.fileName());
    QFile local(temporary);
    if (!local.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        setError(error, local.errorString());
        return FileUtils::CopyOpenError;
    }

    int result = FileUtils::CopyDone;
    while (!remote.atEnd()) {
        if (aborted(abortFlag)) {
            result = FileUtils::CopyAborted;
            break;
        }
        const QByteArray block = remote.read(SmbClient::BlockSize);
        if (block.isEmpty()) {
            setError(error, remote.errorString());
            result = FileUtils::CopyReadError;
            break;
        }
        if (local.write(block) != block.size()) {
            setError(error, local.errorString());
            result = FileUtils::CopyWriteError;
            break;
        }
        reportBlock(remote.position);
    }
    if (result == FileUtils::CopyDone) {
        const bool stamped = local.flush() &&
                             local.setFileTime(remote.lastModified(), QFileDevice::FileModificationTime) &&
                             local.setFileTime(remote.lastModified(), QFileDevice::FileAccessTime);
        if (!stamped || ::fsync(local.handle()) != 0) {
            setError(error, local.errorString());
            result = FileUtils::CopyWriteError;
        }
    }
    local.close();
    if (result == FileUtils::CopyDone && local.error() != QFileDevice::NoError) {
        setError(error, local.errorString());
        result = FileUtils::CopyWriteError;
    }
    if (result == FileUtils::CopyDone && std::rename(QFile::encodeName(temporary).constData(),
                                                     QFile::encodeName(localPath).constData()) != 0) {
        setError(error, QString::fromLocal8Bit(std::strerror(errno)));
        result = FileUtils::CopyWriteError;
    }
    if (result != FileUtils::CopyDone)
        QFile::remove(temporary);
    return result;
}
