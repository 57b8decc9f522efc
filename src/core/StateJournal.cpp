#include "core/StateJournal.h"

#include "core/DataStream.h"
#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char Magic[4] = {'T', 'N', 'J', '1'};
constexpr int HeaderBytes = 4 + 8 + 8 + 8;
constexpr int FrameHeaderBytes = 4 + 2;
// The smallest record: a kind, an empty path, a time, a size and the
// nanoseconds.
constexpr qint64 SmallestRecord = 1 + 4 + 13 + 8 + 4;
// No commit comes near this; a larger length is a damaged frame.
constexpr quint32 LargestFrame = 1u << 30;

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

quint16 checksumOf(const QByteArray &payload)
{
    return qChecksum(payload.constData(), uint(payload.size()));
}

QByteArray header(const StateJournal::Identity &base)
{
    QByteArray bytes(Magic, 4);
    DataStream out(&bytes, QIODevice::WriteOnly | QIODevice::Append);
    out << base.inode << base.size << base.modifiedNs;
    return bytes;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= n;
    }
    return true;
}

bool flushed(int fd)
{
    int result;
    do {
        result = ::fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// One frame's records; false (nothing added) when the payload does not read
// back whole.
bool readFrame(const QByteArray &payload, QVector<StateJournal::Record> &records)
{
    DataStream in(payload);
    quint32 count = 0;
    if (!DataStream::readCount(in, count, SmallestRecord))
        return false;
    QVector<StateJournal::Record> read;
    for (quint32 i = 0; i < count; ++i) {
        quint8 kind = 0;
        StateJournal::Record record;
        in >> kind;
        if (in.status() != QDataStream::Ok || kind < StateJournal::Record::FileToDestination ||
            kind > StateJournal::Record::FolderOnSource || !DataStream::readString(in, record.relPath) ||
            !DataStream::readDateTime(in, record.modified) ||
            !PathGuard::isSafeRelativePath(record.relPath, PathGuard::Names::Posix))
            return false;
        in >> record.size >> record.nsec;
        if (in.status() != QDataStream::Ok || record.size < 0 || record.nsec < -1 ||
            record.nsec >= 1000000000)
            return false;
        record.kind = StateJournal::Record::Kind(kind);
        read.append(record);
    }
    if (!in.atEnd())
        return false;
    records += read;
    return true;
}

} // namespace

StateJournal::~StateJournal()
{
    closeFile();
}

QString StateJournal::pathFor(const QString &statePath)
{
    return statePath + QLatin1String(".journal");
}

StateJournal::Identity StateJournal::identityOf(const QString &statePath)
{
    Identity identity;
    struct stat st;
    if (::stat(QFile::encodeName(statePath).constData(), &st) != 0)
        return identity;
    identity.inode = quint64(st.st_ino);
    identity.size = qint64(st.st_size);
    identity.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return identity;
}

void StateJournal::setStatePath(const QString &statePath)
{
    if (statePath == state)
        return;
    closeFile();
    pending.clear();
    pendingRecords = 0;
    state = statePath;
}

namespace {

// The stream form at version 17, written by hand: a pass adds thousands of
// entries a second, and a stream object per entry costs more than the
// entry.
template <typename T> void appendBigEndian(QByteArray &out, T value)
{
    char bytes[sizeof(T)];
    qToBigEndian(value, bytes);
    out.append(bytes, int(sizeof(T)));
}

void appendString(QByteArray &out, const QString &text)
{
    if (text.isNull()) {
        appendBigEndian<quint32>(out, 0xFFFFFFFFu);
        return;
    }
    appendBigEndian<quint32>(out, quint32(text.size()) * 2);
    const int at = out.size();
    out.resize(at + text.size() * 2);
    qToBigEndian<quint16>(text.utf16(), qsizetype(text.size()), out.data() + at);
}

void appendTime(QByteArray &out, const QDateTime &time)
{
    const QDateTime utc = time.toUTC();
    if (!utc.isValid()) {
        // The stream's own form of an invalid time.
        QByteArray bytes;
        DataStream stream(&bytes, QIODevice::WriteOnly);
        stream << utc;
        out += bytes;
        return;
    }
    constexpr qint64 MSecsPerDay = 86400000;
    constexpr qint64 JulianDayOfEpoch = 2440588;
    const qint64 msecs = utc.toMSecsSinceEpoch();
    qint64 days = msecs / MSecsPerDay;
    if (msecs % MSecsPerDay < 0)
        --days;
    appendBigEndian<qint64>(out, days + JulianDayOfEpoch);
    appendBigEndian<quint32>(out, quint32(msecs - days * MSecsPerDay));
    appendBigEndian<quint8>(out, quint8(Qt::UTC));
}

} // namespace

void StateJournal::add(const Record &record)
{
    appendBigEndian<quint8>(pending, record.kind);
    appendString(pending, record.relPath);
    appendTime(pending, record.modified);
    appendBigEndian<qint64>(pending, record.size);
    appendBigEndian<qint32>(pending, record.nsec);
    ++pendingRecords;
}

void StateJournal::closeFile()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool StateJournal::open(QString *error)
{
    const Identity base = identityOf(state);
    if (fd >= 0 && base == openFor)
        return true;
    closeFile();
    const QString path = pathFor(state);
    // A journal of another state file (one written since, or a damaged one
    // put aside) adds nothing to this one.
    fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                0600);
    if (fd < 0) {
        *error = QStringLiteral("%1: %2").arg(path, errnoText());
        return false;
    }
    // The name must survive with the frames that follow it.
    if (!writeAll(fd, header(base)) || !flushed(fd) ||
        !FileUtils::syncFolder(QFileInfo(path).absolutePath())) {
        *error = QStringLiteral("%1: %2").arg(path, errnoText());
        closeFile();
        ::unlink(QFile::encodeName(path).constData());
        return false;
    }
    openFor = base;
    return true;
}

bool StateJournal::commit(QString *error)
{
    if (pending.isEmpty())
        return true;
    const int count = pendingRecords;
    QByteArray records;
    records.swap(pending);
    pendingRecords = 0;
    if (state.isEmpty() || !open(error))
        return false;
    QByteArray payload;
    payload.reserve(records.size() + 4);
    appendBigEndian<quint32>(payload, quint32(count));
    payload += records;
    QByteArray frame;
    {
        DataStream out(&frame, QIODevice::WriteOnly);
        out << quint32(payload.size()) << checksumOf(payload);
    }
    frame += payload;
    // A frame that may stand half-written ends the journal for its reader;
    // nothing may follow it, so the file is started anew at the next commit.
    if (!writeAll(fd, frame) || !flushed(fd)) {
        *error = QStringLiteral("%1: %2").arg(pathFor(state), errnoText());
        closeFile();
        return false;
    }
    return true;
}

void StateJournal::clear()
{
    closeFile();
    pending.clear();
    pendingRecords = 0;
    if (state.isEmpty())
        return;
    const QByteArray path = QFile::encodeName(pathFor(state));
    if (::unlink(path.constData()) != 0 && errno != ENOENT)
        LOG_WARNING << "could not remove the journal" << pathFor(state) << errnoText();
}

QVector<StateJournal::Record> StateJournal::read(const QString &statePath, const Identity &base)
{
    QVector<Record> records;
    QFile file(pathFor(statePath));
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return records;
    const QByteArray bytes = file.readAll();
    if (bytes.size() < HeaderBytes || memcmp(bytes.constData(), Magic, 4) != 0) {
        LOG_WARNING << "journal" << file.fileName() << "is not one; not read";
        return records;
    }
    Identity written;
    {
        DataStream in(bytes.mid(4, HeaderBytes - 4));
        in >> written.inode >> written.size >> written.modifiedNs;
    }
    if (written != base) {
        LOG_DEBUG << "journal" << file.fileName() << "belongs to another state file; not read";
        return records;
    }
    qint64 at = HeaderBytes;
    bool whole = true;
    while (whole && bytes.size() - at >= FrameHeaderBytes) {
        quint32 length = 0;
        quint16 checksum = 0;
        {
            DataStream in(bytes.mid(int(at), FrameHeaderBytes));
            in >> length >> checksum;
        }
        at += FrameHeaderBytes;
        if (length > LargestFrame || qint64(length) > bytes.size() - at) {
            whole = false;
            break;
        }
        const QByteArray payload = bytes.mid(int(at), int(length));
        at += length;
        whole = checksumOf(payload) == checksum && readFrame(payload, records);
    }
    if (!whole || at < bytes.size())
        LOG_WARNING << "journal" << file.fileName()
                    << "ends in a frame cut short or damaged; the frames before it"
                    << "are read";
    return records;
}
