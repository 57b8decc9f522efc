#include "remote/smb/SMBFile.h"

#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "platform/FileTimes.h"
#include "remote/smb/SMBConnection.h"
#include "remote/smb/SmbClient.h"
#include "remote/smb/SmbTestKnobs.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void reportBlock(qint64 done)
{
    if (const std::function<void(qint64)> &hook = smbTestKnobs().afterTransferBlock)
        hook(done);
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

const QLatin1String AsidePrefix(".~tandrel-aside-");
// After the prefix: 8 hex digits of salt and 8 of the version's check, then
// "-" and the final name, or for a final name too long for that, "=", 8 hex
// digits of a check of the final name, "-" and its beginning.
constexpr int AsideTokenDigits = 16;
constexpr int NameCheckDigits = 8;
constexpr int MaxAsideBytes = 255;

QString nameCheck(const QString &finalName)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(finalName.toUtf8(), QCryptographicHash::Sha1).toHex().left(NameCheckDigits));
}

bool isShortenedAside(const QString &name)
{
    const int at = AsidePrefix.size() + AsideTokenDigits;
    return name.size() > at + NameCheckDigits + 2 && name.at(at) == QLatin1Char('=') &&
           name.at(at + NameCheckDigits + 1) == QLatin1Char('-');
}

// The second half of an aside name's token: a check of the version it was
// moved aside as, so that a leftover tells by itself whether it is still
// that version.
QString versionCheck(quint32 salt, qint64 size, qint64 modified)
{
    const QByteArray text =
        QByteArray::number(salt) + ':' + QByteArray::number(size) + ':' + QByteArray::number(modified);
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex().left(8));
}

// What stands at a path, by one look over the session.
enum class Found
{
    Nothing,
    File,
    Folder,
    CannotTell
};

Found look(SMBConnection *settings, SmbContext &session, const QString &path, struct stat *st)
{
    if (session.stat(settings->urlOf(path), st))
        return S_ISDIR(st->st_mode) ? Found::Folder : Found::File;
    return SmbClient::isNotFound(session.lastError()) ? Found::Nothing : Found::CannotTell;
}

bool isScannedVersion(const struct stat &st, const SMBFile::Scanned &scanned)
{
    return S_ISREG(st.st_mode) && scanned.holds(qint64(st.st_size), qint64(st.st_mtim.tv_sec),
                                                qint32(st.st_mtim.tv_nsec), SmbTimeStep);
}

// Puts a file back from its aside name: under its final name when that is
// free, else under a free conflict name, so that what it holds stays in
// sight. The path it has afterwards, empty when it could not be moved.
QString settle(SMBConnection *settings, SmbContext &session, const QString &asidePath,
               const QString &finalPath)
{
    struct stat st;
    QString target = finalPath;
    switch (look(settings, session, finalPath, &st)) {
    case Found::Nothing:
        break;
    case Found::CannotTell:
        return QString();
    case Found::File:
    case Found::Folder:
        // A look that fails ends the search: the share would be asked for
        // every number while it does not answer.
        target = FileUtils::freeConflictName(finalPath, [&](const QString &candidate) {
            struct stat other;
            switch (look(settings, session, candidate, &other)) {
            case Found::Nothing:
                return Presence::Absent;
            case Found::CannotTell:
                return Presence::CannotTell;
            case Found::File:
            case Found::Folder:
                break;
            }
            return Presence::Present;
        });
        if (target.isEmpty())
            return QString();
        break;
    }
    if (!session.rename(settings->urlOf(asidePath), settings->urlOf(target)))
        return QString();
    return target;
}

// Moves the file at path to a fresh aside name and checks that what was
// moved is the scanned version. Nothing: no file stood there. File: moved
// and checked (its aside path in aside). Folder: a folder or another
// version stands there (put back). CannotTell: the share failed; a file
// that could be moved but not put back stays aside for the next scan.
Found moveAsideIfScanned(SMBConnection *settings, SmbContext &session, const QString &path,
                         const SMBFile::Scanned &scanned, QString *aside)
{
    *aside = folderPart(path) + SMBFile::asideName(namePart(path), scanned);
    if (!session.rename(settings->urlOf(path), settings->urlOf(*aside))) {
        const int error = session.lastError();
        aside->clear();
        return SmbClient::isNotFound(error) ? Found::Nothing : Found::CannotTell;
    }
    struct stat st;
    const Found moved = look(settings, session, *aside, &st);
    if (moved == Found::File && isScannedVersion(st, scanned))
        return Found::File;
    const QString back = settle(settings, session, *aside, path);
    if (back.isEmpty()) {
        LOG_WARNING << "SMB:" << path << "stays under" << *aside << "until the next scan puts it back";
        return Found::CannotTell;
    }
    if (back != path)
        LOG_WARNING << "SMB:" << path << "changed since the scan and a new file took its name; it is kept as"
                    << back;
    aside->clear();
    return Found::Folder;
}

// Puts the finished temporary copy in place of target. What stands there is
// never met by the library's own replace: it goes aside first (where the
// scan saw nothing too, for a file may have appeared since), is compared
// there with the scanned version and put back unless it is that version, and
// is removed only once the new file holds the name. The move aside is the
// last look: the rename onto the name follows it at once.
FileUtils::CopyResult place(SMBConnection *settings, SmbContext &session, const QString &temporary,
                            const QString &target, const SMBFile::Scanned &scanned, QString *error)
{
    QString aside;
    switch (moveAsideIfScanned(settings, session, target, scanned, &aside)) {
    case Found::Nothing:
    case Found::File:
        break;
    case Found::Folder:
        setError(error, scanned.present ? Refusal::changed() : Refusal::appeared());
        return FileUtils::CopyOpenError;
    case Found::CannotTell:
        setError(error, session.errorString());
        return FileUtils::CopyWriteError;
    }
    FileUtils::CopyResult result = FileUtils::CopyDone;
    if (!session.rename(settings->urlOf(temporary), settings->urlOf(target))) {
        setError(error, session.errorString());
        result = FileUtils::CopyWriteError;
    }
    if (aside.isEmpty())
        return result;
    if (result != FileUtils::CopyDone) {
        if (settle(settings, session, aside, target).isEmpty())
            LOG_WARNING << "SMB:" << target << "stays under" << aside << "until the next scan puts it back";
    } else if (!session.unlink(settings->urlOf(aside))) {
        // The new file holds the name: the replace is done. The old version
        // left aside still carries its check in its name, by which the next
        // scan knows it and removes it.
        LOG_WARNING << "SMB: could not remove the replaced" << aside << ":" << session.errorString();
    }
    return result;
}

} // namespace

QString SMBFile::asideName(const QString &finalName, const Scanned &version)
{
    const quint32 salt = QRandomGenerator::global()->generate();
    // A name the scan saw nothing at checks against no version a file has.
    const qint64 size = version.present ? version.size : -1;
    const QString token = AsidePrefix + QStringLiteral("%1").arg(salt, 8, 16, QLatin1Char('0')) +
                          versionCheck(salt, size, version.second);
    const QString whole = token + QLatin1Char('-') + finalName;
    if (whole.toUtf8().size() <= MaxAsideBytes)
        return whole;
    const QString head = token + QLatin1Char('=') + nameCheck(finalName) + QLatin1Char('-');
    QString part = finalName;
    while (!part.isEmpty() && (head + part).toUtf8().size() > MaxAsideBytes)
        part.chop(part.size() >= 2 && part.at(part.size() - 1).isLowSurrogate() ? 2 : 1);
    return head + part;
}

bool SMBFile::isAsideName(const QString &name)
{
    return name.startsWith(AsidePrefix) &&
           ((name.size() > AsidePrefix.size() + AsideTokenDigits + 1 &&
             name.at(AsidePrefix.size() + AsideTokenDigits) == QLatin1Char('-')) ||
            isShortenedAside(name));
}

bool SMBFile::asideHolds(const QString &name, qint64 size, qint64 modified)
{
    if (!isAsideName(name))
        return false;
    bool ok = false;
    const quint32 salt = name.mid(AsidePrefix.size(), 8).toUInt(&ok, 16);
    return ok && name.mid(AsidePrefix.size() + 8, 8) == versionCheck(salt, size, modified);
}

QString SMBFile::finalNameOfAside(const QString &name, const QStringList &known)
{
    if (!isAsideName(name))
        return QString();
    if (!isShortenedAside(name))
        return name.mid(AsidePrefix.size() + AsideTokenDigits + 1);
    const int at = AsidePrefix.size() + AsideTokenDigits;
    const QString check = name.mid(at + 1, NameCheckDigits);
    const QString part = name.mid(at + NameCheckDigits + 2);
    for (const QString &candidate : known) {
        const QString candidateName = namePart(candidate);
        if (candidateName.startsWith(part) && nameCheck(candidateName) == check)
            return candidateName;
    }
    // Kept in sight under its beginning: the whole name is known nowhere.
    return part;
}

QString SMBFile::settleAside(SMBConnection *settings, const QString &asidePath, bool *removed,
                             const QStringList &known)
{
    if (removed)
        *removed = false;
    if (!isAsideName(namePart(asidePath)))
        return QString();
    bool connected = false;
    SmbSession session = settings->openSession(asidePath, &connected);
    if (!connected)
        return QString();
    const QString finalPath = folderPart(asidePath) + finalNameOfAside(namePart(asidePath), known);
    struct stat st;
    struct stat moved;
    if (look(settings, *session, finalPath, &st) != Found::Nothing &&
        look(settings, *session, asidePath, &moved) == Found::File &&
        asideHolds(namePart(asidePath), qint64(moved.st_size), qint64(moved.st_mtime)) &&
        session->unlink(settings->urlOf(asidePath))) {
        if (removed)
            *removed = true;
        return QString();
    }
    return settle(settings, *session, asidePath, finalPath);
}

FileUtils::CopyResult SMBFile::removeIfAsScanned(SMBConnection *settings, const QString &relativePath,
                                                 const Scanned &scanned, QString *why)
{
    if (!PathGuard::isSafeRelativePath(relativePath) || !scanned.present) {
        setError(why, QStringLiteral("the scan recorded no file there; it is not removed"));
        return FileUtils::CopyOpenError;
    }
    bool connected = false;
    SmbSession session;
    QString aside;
    Found moved = Found::CannotTell;
    // A file already moved aside is not looked for again at its own path.
    settings->withSession(relativePath, session, &connected, [&] {
        moved = moveAsideIfScanned(settings, *session, relativePath, scanned, &aside);
        return moved != Found::CannotTell || !aside.isEmpty();
    });
    switch (moved) {
    case Found::Nothing:
        return FileUtils::CopyDone;
    case Found::Folder:
        setError(why, Refusal::notRemoved());
        return FileUtils::CopyOpenError;
    case Found::CannotTell:
        setError(why, session->errorString());
        return FileUtils::CopyWriteError;
    case Found::File:
        break;
    }
    if (session->unlink(settings->urlOf(aside)))
        return FileUtils::CopyDone;
    setError(why, session->errorString());
    if (settle(settings, *session, aside, relativePath).isEmpty())
        LOG_WARNING << "SMB:" << relativePath << "stays under" << aside << "until the next scan puts it back";
    return FileUtils::CopyWriteError;
}

SMBFile::SMBFile(SMBConnection *settings, QString path, QObject *parent)
    : SMBObject(parent), connection(settings), relative(std::move(path))
{
    connection->withSession(relative, context, &shareConnected, [this] {
        lookUp();
        return found != Presence::CannotTell;
    });
}

SMBFile::~SMBFile()
{
    close();
}

void SMBFile::lookUp()
{
    struct stat st;
    if (context->stat(connection->urlOf(relative), &st)) {
        found = Presence::Present;
        directory = S_ISDIR(st.st_mode);
        fileSize = directory ? 0 : qint64(st.st_size);
        modified = smbTime(st.st_mtim.tv_sec, qint32(st.st_mtim.tv_nsec));
        nsec = qint32(st.st_mtim.tv_nsec);
    } else {
        found = SmbClient::isNotFound(context->lastError()) ? Presence::Absent : Presence::CannotTell;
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
    if (newName.compare(fileName(), Qt::CaseInsensitive) == 0) {
        // On a share that ignores case, a name that differs only in case
        // finds the entry itself: that is no other entry to keep. The
        // folder's listing, which shows names as they are, tells: this
        // entry is the only one of that name whatever the case.
        struct stat st;
        bool itself = false;
        QList<SmbDirEntry> listed;
        if (context->stat(connection->urlOf(target), &st) &&
            context->listDirectory(connection->urlOf(folderPart(relative)), &listed)) {
            int alike = 0;
            for (const SmbDirEntry &entry : qAsConst(listed))
                alike += entry.name.compare(newName, Qt::CaseInsensitive) == 0 ? 1 : 0;
            itself = alike == 1 && std::any_of(listed.cbegin(), listed.cend(),
                                               [this](const SmbDirEntry &e) { return e.name == fileName(); });
        }
        if (itself && context->rename(connection->urlOf(relative), connection->urlOf(target)))
            return true;
        if (itself)
            qDebug() << "ERROR renaming file:" << errorString();
        else
            qDebug() << "ERROR renaming file:"
                     << "target exists";
        return false;
    }
    // Whatever stands at the new name goes aside first and back at once, so
    // the rename that follows meets a free name unless a file took it in the
    // one moment between the two (see the class comment).
    QString aside;
    switch (moveAsideIfScanned(connection, *context, target, Scanned(), &aside)) {
    case Found::Nothing:
        break;
    case Found::File:
    case Found::Folder:
        qDebug() << "ERROR renaming file:"
                 << "target exists";
        return false;
    case Found::CannotTell:
        qDebug() << "ERROR renaming file:" << errorString();
        return false;
    }
    if (!context->rename(connection->urlOf(relative), connection->urlOf(target))) {
        qDebug() << "ERROR renaming file:" << errorString();
        return false;
    }
    return true;
}

bool SMBFile::setModificationTime(SMBConnection *settings, const QString &relativePath, const QDateTime &time)
{
    bool connected = false;
    SmbSession session;
    bool done = false;
    // An invalid time is refused before any request: no session is at fault.
    settings->withSession(relativePath, session, &connected, [&] {
        done = session->setTimes(settings->urlOf(relativePath), time);
        return done || !time.isValid() || SmbClient::isNotFound(session->lastError());
    });
    if (!connected)
        return false;
    if (!done) {
        qDebug() << "Compund command sequence returned error:" << -session->lastError();
        return false;
    }
    return true;
}

FileUtils::CopyResult SMBFile::upload(SMBConnection *settings, const QString &localPath,
                                      const QString &relativePath, const std::atomic<bool> *abortFlag,
                                      QString *error, SMBEntry *written, const Scanned &scanned)
{
    // What is recorded of an upload is what it wrote, so a later version of
    // the local file may go as well as the one the scan saw.
    return FileUtils::retryWhileSourceMoves(
        [&](bool *moved) {
            return uploadOnce(settings, localPath, relativePath, abortFlag, error, written, scanned, moved);
        },
        abortFlag);
}

FileUtils::CopyResult SMBFile::uploadOnce(SMBConnection *settings, const QString &localPath,
                                          const QString &relativePath, const std::atomic<bool> *abortFlag,
                                          QString *error, SMBEntry *written, const Scanned &scanned,
                                          bool *moved)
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
    // The source's time to the nanosecond, which the stamp carries to the
    // microsecond.
    struct stat localStat;
    const bool timeKnown = time.isValid() && ::fstat(local.handle(), &localStat) == 0;
    const qint64 stampSecond = timeKnown ? qint64(localStat.st_mtim.tv_sec) : 0;
    const qint32 stampNsec = timeKnown ? qint32(localStat.st_mtim.tv_nsec / 1000 * 1000) : 0;
    FileUtils::SourceGuard source;
    if (!source.begin(local.handle())) {
        setError(error, local.errorString());
        return FileUtils::CopySourceError;
    }
    // A name Windows cannot show would be written and then listed under an
    // 8.3 name, never again under its own.
    if (!PathGuard::isSafeRelativePath(relativePath, PathGuard::Names::Windows)) {
        setError(error, refusedName(relativePath));
        return FileUtils::CopyOpenError;
    }
    if (!timeKnown) {
        setError(error, QStringLiteral("the file has no usable modification time"));
        return FileUtils::CopyOpenError;
    }
    const QString temporary = folderPart(relativePath) + temporaryCopyName(namePart(relativePath));
    const QByteArray temporaryUrl = settings->urlOf(temporary);
    bool connected = false;
    SmbSession session;
    _SMBCFILE *file = nullptr;
    settings->withSession(temporary, session, &connected, [&] {
        file = session->open(temporaryUrl, WriteTruncate);
        return file || SmbClient::isNotFound(session->lastError());
    });
    if (!file) {
        // The server answers a name with characters SMB does not allow
        // (? * : | < > " and control characters) with "invalid parameter".
        setError(error, connected && session->lastError() == EINVAL ? refusedName(relativePath)
                                                                    : session->errorString());
        return FileUtils::CopyOpenError;
    }

    FileUtils::CopyResult result = FileUtils::CopyDone;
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
    // Put in place only as the whole of the version it began with.
    QString why;
    if (result == FileUtils::CopyDone && !source.stillAsBegun(localPath, local.handle(), done, &why)) {
        setError(error, why);
        result = FileUtils::CopyReadError;
        *moved = true;
    }
    const bool closed = session->close(file);
    if (result == FileUtils::CopyDone &&
        (!closed || !session->setTimes(temporaryUrl, stampSecond, stampNsec))) {
        setError(error, session->errorString());
        result = FileUtils::CopyWriteError;
    }
    if (result == FileUtils::CopyDone)
        result = place(settings, *session, temporary, relativePath, scanned, error);
    if (result != FileUtils::CopyDone) {
        session->unlink(temporaryUrl); // a leftover is removed by the next scan
        if (result == FileUtils::CopyWriteError)
            SMBConnection::discard(session);
        return result;
    }
    // What was written is known: every byte went out, the time was stamped to
    // the microsecond, and the rename put it in place. No look-up is needed.
    if (written) {
        written->type = SMBEntry::File;
        written->size = done;
        written->modified = smbTime(stampSecond, stampNsec);
        written->nsec = stampNsec;
        written->accessed = written->modified;
    }
    return result;
}

FileUtils::CopyResult SMBFile::download(SMBConnection *settings, const QString &relativePath,
                                        const QString &localPath, const std::atomic<bool> *abortFlag,
                                        QString *error)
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

    FileUtils::CopyResult result = FileUtils::CopyDone;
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
        // Looked at again after the last read: a file that changed on the
        // share meanwhile was not read whole as one version.
        FileUtils::noteLastRead(relativePath);
        const SMBFile again(settings, relativePath);
        if (!again.exists() || again.isDir() || again.size() != remote.size() ||
            again.lastModified() != remote.lastModified() || again.modifiedNsec() != remote.modifiedNsec()) {
            setError(error,
                     QStringLiteral("the file changed on the share while it was copied; it is copied again "
                                    "at the next sync"));
            result = FileUtils::CopyReadError;
        }
    }
    if (result == FileUtils::CopyDone) {
        // The share's time as it lists it, to its 100 ns: the record of the
        // download is what both sides then keep, at any later start too (a
        // stamp to the millisecond read as an edit of the share's file).
        QString stampError;
        const qint32 nsec = qMax(remote.modifiedNsec(), 0);
        const bool flushed = local.flush();
        const bool stamped =
            flushed &&
            FileTimes::setTimes(local.handle(), remote.lastModified().toSecsSinceEpoch(), nsec, &stampError);
        if (!stamped || ::fsync(local.handle()) != 0) {
            setError(error, !flushed || stampError.isEmpty() ? local.errorString() : stampError);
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
