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
// The count that opens a control frame instead of a batch.
constexpr quint32 ControlFrame = 0xFFFFFFFFu;
constexpr quint8 ArrivedFrame = 1;
constexpr quint8 SuccessorFrame = 2;
constexpr quint8 MadeFrame = 3;
constexpr quint8 WithdrawnFrame = 4;
constexpr quint8 SecondsFrame = 5;
// More ranges than the state file's set ever holds is a damaged frame.
constexpr quint32 LargestSecondsCount = 4096;
constexpr int BootIdBytes = 16;
// Added to a record's kind: the record vouches by itself (carried from an
// earlier journal after its arrival).
constexpr quint8 ArrivedKind = 0x80;

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

quint16 checksumOf(const QByteArray &payload)
{
    return qChecksum(payload.constData(), uint(payload.size()));
}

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

void appendRecord(QByteArray &out, const StateJournal::Record &record, bool vouches)
{
    appendBigEndian<quint8>(out, quint8(record.kind | (vouches ? ArrivedKind : 0)));
    appendString(out, record.relPath);
    appendTime(out, record.modified);
    appendBigEndian<qint64>(out, record.size);
    appendBigEndian<qint32>(out, record.nsec);
}

void appendIdentity(QByteArray &out, const StateJournal::Identity &identity)
{
    appendBigEndian<quint64>(out, identity.inode);
    appendBigEndian<qint64>(out, identity.size);
    appendBigEndian<qint64>(out, identity.modifiedNs);
}

QByteArray secondsFrame(const StateJournal::Seconds &seconds)
{
    QByteArray payload;
    appendBigEndian<quint32>(payload, ControlFrame);
    appendBigEndian<quint8>(payload, SecondsFrame);
    appendBigEndian<quint32>(payload, quint32(seconds.size()));
    for (const auto &range : seconds) {
        appendBigEndian<qint64>(payload, range.first);
        appendBigEndian<qint64>(payload, range.second);
    }
    return payload;
}

// A frame around its payload.
QByteArray frameOf(const QByteArray &payload)
{
    QByteArray frame;
    frame.reserve(payload.size() + FrameHeaderBytes);
    appendBigEndian<quint32>(frame, quint32(payload.size()));
    appendBigEndian<quint16>(frame, checksumOf(payload));
    frame += payload;
    return frame;
}

// An "arrived", "made" or "withdrawn" frame's payload: the indexes of the
// batch frame, as a set of bits from the lowest index on (a worker's "made"
// frame names one copy in a few bytes, whatever its place in the batch).
QByteArray bitsFrame(quint8 control, const QByteArray &boot, quint32 batchFrame, const QVector<int> &indexes)
{
    int low = indexes.isEmpty() ? 0 : indexes.first();
    int high = low - 1;
    for (int index : indexes) {
        low = qMin(low, index);
        high = qMax(high, index);
    }
    const int bits = high - low + 1;
    QByteArray set((bits + 7) / 8, '\0');
    for (int index : indexes)
        set[(index - low) / 8] = char(set.at((index - low) / 8) | (1 << ((index - low) % 8)));
    QByteArray payload;
    appendBigEndian<quint32>(payload, ControlFrame);
    appendBigEndian<quint8>(payload, control);
    payload += boot;
    appendBigEndian<quint32>(payload, batchFrame);
    appendBigEndian<quint32>(payload, quint32(low));
    appendBigEndian<quint32>(payload, quint32(bits));
    payload += set;
    return payload;
}

QByteArray header(const StateJournal::Identity &base)
{
    QByteArray bytes(Magic, 4);
    appendIdentity(bytes, base);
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
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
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

// What a journal file holds, read frame by frame.
struct Contents
{
    bool isJournal = false;
    StateJournal::Identity header;
    // The records that add to the state file asked about, in order.
    QVector<StateJournal::Record> records;
    // The set of whole seconds of the last "seconds" frame among them.
    bool secondsKnown = false;
    StateJournal::Seconds seconds;
    // Where the whole frames end, and how many batches they hold.
    qint64 wholeEnd = 0;
    quint32 batches = 0;
    bool damaged = false;
    // The journal adds to the state file asked about (its header names it,
    // or a successor frame does).
    bool live = false;
};

// One batch's records; false (nothing added) when the payload does not read
// back whole.
bool readBatch(DataStream &in, quint32 count, QVector<StateJournal::Record> &records)
{
    QVector<StateJournal::Record> read;
    for (quint32 i = 0; i < count; ++i) {
        quint8 kind = 0;
        StateJournal::Record record;
        in >> kind;
        record.arrived = (kind & ArrivedKind) != 0;
        record.made = record.arrived;
        kind &= quint8(~ArrivedKind);
        if (in.status() != QDataStream::Ok || kind < StateJournal::Record::FileToDestination ||
            kind > StateJournal::Record::FolderForgotten || !DataStream::readString(in, record.relPath) ||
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

Contents readContents(const QByteArray &bytes, const StateJournal::Identity &base)
{
    Contents c;
    if (bytes.size() < HeaderBytes || memcmp(bytes.constData(), Magic, 4) != 0)
        return c;
    c.isJournal = true;
    {
        DataStream in(bytes.mid(4, HeaderBytes - 4));
        in >> c.header.inode >> c.header.size >> c.header.modifiedNs;
    }
    c.wholeEnd = HeaderBytes;
    // The records read while the journal adds to base, with the frame each
    // came from; frame number -> where its records begin in c.records.
    bool live = c.header == base;
    QVector<quint32> frameOf;
    QHash<quint32, int> firstOfFrame;
    qint64 at = HeaderBytes;
    while (bytes.size() - at >= FrameHeaderBytes) {
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + at);
        const quint16 checksum = qFromBigEndian<quint16>(bytes.constData() + at + 4);
        if (length > LargestFrame || qint64(length) > bytes.size() - at - FrameHeaderBytes)
            break;
        const QByteArray payload = bytes.mid(int(at + FrameHeaderBytes), int(length));
        if (checksumOf(payload) != checksum)
            break;
        DataStream in(payload);
        quint32 count = 0;
        in >> count;
        bool whole = in.status() == QDataStream::Ok;
        if (whole && count != ControlFrame) {
            QVector<StateJournal::Record> batch;
            // The count is capped by the bytes left before anything is
            // allocated.
            whole = qint64(count) <= (payload.size() - 4) / SmallestRecord && readBatch(in, count, batch);
            if (whole && live) {
                firstOfFrame.insert(c.batches, c.records.size());
                for (int i = 0; i < batch.size(); ++i)
                    frameOf.append(c.batches);
                c.records += batch;
            }
            if (whole)
                ++c.batches;
        } else if (whole) {
            quint8 control = 0;
            in >> control;
            if (control == ArrivedFrame || control == MadeFrame || control == WithdrawnFrame) {
                // A "made" frame of another boot says nothing: a power cut
                // may have taken what it names.
                const int boot = control == MadeFrame ? BootIdBytes : 0;
                const bool thisBoot = control != MadeFrame ||
                                      (payload.size() >= 5 + boot && !StateJournal::bootId().isEmpty() &&
                                       payload.mid(5, boot) == StateJournal::bootId());
                in.skipRawData(boot);
                quint32 batchFrame = 0;
                quint32 low = 0;
                quint32 bits = 0;
                in >> batchFrame >> low >> bits;
                const qint64 bitBytes = (qint64(bits) + 7) / 8;
                whole = in.status() == QDataStream::Ok && low < LargestFrame &&
                        bitBytes == payload.size() - 4 - 1 - boot - 4 - 4 - 4;
                const auto first = firstOfFrame.constFind(batchFrame);
                if (whole && thisBoot && first != firstOfFrame.cend()) {
                    const char *set = payload.constData() + 17 + boot;
                    for (quint32 i = 0; i < bits; ++i) {
                        const qint64 at = qint64(*first) + low + i;
                        if (at >= c.records.size())
                            break;
                        const int index = int(at);
                        if ((set[i / 8] >> (i % 8)) & 1 && frameOf.at(index) == batchFrame) {
                            c.records[index].made = control != WithdrawnFrame;
                            c.records[index].arrived = control == ArrivedFrame;
                        }
                    }
                }
            } else if (control == SecondsFrame) {
                quint32 count = 0;
                in >> count;
                whole = in.status() == QDataStream::Ok && count <= LargestSecondsCount &&
                        payload.size() == 4 + 1 + 4 + qint64(count) * 16;
                StateJournal::Seconds seconds;
                for (quint32 i = 0; whole && i < count; ++i) {
                    qint64 first = 0;
                    qint64 last = 0;
                    in >> first >> last;
                    whole = in.status() == QDataStream::Ok && first <= last;
                    seconds.append({first, last});
                }
                if (whole && live) {
                    c.secondsKnown = true;
                    c.seconds = seconds;
                }
            } else if (control == SuccessorFrame) {
                StateJournal::Identity next;
                in >> next.inode >> next.size >> next.modifiedNs;
                whole = in.status() == QDataStream::Ok && in.atEnd();
                if (whole && next == base) {
                    // The state file in place holds all that came before.
                    c.records.clear();
                    c.secondsKnown = false;
                    c.seconds.clear();
                    frameOf.clear();
                    firstOfFrame.clear();
                    live = true;
                }
            } else {
                whole = false;
            }
        }
        if (!whole)
            break;
        at += FrameHeaderBytes + length;
        c.wholeEnd = at;
    }
    c.damaged = c.wholeEnd < bytes.size();
    c.live = live;
    if (!live) {
        c.records.clear();
        c.secondsKnown = false;
        c.seconds.clear();
    }
    return c;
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

StateJournal::Identity StateJournal::identityOfOpen(int fd)
{
    Identity identity;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return identity;
    identity.inode = quint64(st.st_ino);
    identity.size = qint64(st.st_size);
    identity.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return identity;
}

void StateJournal::setStatePath(const QString &statePath)
{
    const std::lock_guard<std::mutex> hold(lock);
    if (statePath == state)
        return;
    closeFile();
    pending.clear();
    pendingRecords = 0;
    pendingSecondsSet = false;
    pendingSeconds.clear();
    pendingArrivals.clear();
    frameOfBatch.clear();
    state = statePath;
}

StateJournal::Ticket StateJournal::add(const Record &record)
{
    const std::lock_guard<std::mutex> hold(lock);
    appendRecord(pending, record, record.arrived);
    return Ticket{pendingBatch, pendingRecords++};
}

void StateJournal::arrived(const Ticket &ticket)
{
    const std::lock_guard<std::mutex> hold(lock);
    if (!ticket.isValid())
        return;
    const auto frame = frameOfBatch.constFind(ticket.batch);
    if (frame != frameOfBatch.cend())
        pendingArrivals[*frame].append(ticket.index);
}

void StateJournal::withdrawn(const Ticket &ticket)
{
    const std::lock_guard<std::mutex> hold(lock);
    if (!ticket.isValid())
        return;
    const auto frame = frameOfBatch.constFind(ticket.batch);
    if (frame != frameOfBatch.cend())
        pendingWithdrawals[*frame].append(ticket.index);
}

QByteArray StateJournal::bootId()
{
    static const QByteArray id = [] {
        QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray();
        const QByteArray text = file.readAll().trimmed().replace('-', QByteArray());
        const QByteArray bytes = QByteArray::fromHex(text);
        return bytes.size() == BootIdBytes ? bytes : QByteArray();
    }();
    return id;
}

void StateJournal::closeFile()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    damaged = false;
    frameOfBatch.clear();
    pendingArrivals.clear();
    pendingWithdrawals.clear();
}

bool StateJournal::startAnew(const Identity &base, const QVector<Record> &records, QString *error,
                             const Seconds *seconds)
{
    closeFile();
    const QString path = pathFor(state);
    const QString temporary = path + QLatin1String(".new");
    const QByteArray temporaryName = QFile::encodeName(temporary);
    QByteArray bytes = header(base);
    if (!records.isEmpty()) {
        QByteArray payload;
        appendBigEndian<quint32>(payload, quint32(records.size()));
        for (const Record &record : records)
            appendRecord(payload, record, record.arrived);
        bytes += frameOf(payload);
    }
    if (seconds)
        bytes += frameOf(secondsFrame(*seconds));
    ::unlink(temporaryName.constData());
    const int made =
        ::open(temporaryName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The name goes in place only once what it holds is on the disk, and
    // that name reaches the disk before anything is appended: the old
    // journal stays whole until then.
    if (made < 0 || !writeAll(made, bytes) || !flushed(made) ||
        ::rename(temporaryName.constData(), QFile::encodeName(path).constData()) != 0 ||
        !FileUtils::syncFolder(QFileInfo(path).absolutePath())) {
        *error = QStringLiteral("%1: %2").arg(path, errnoText());
        if (made >= 0)
            ::close(made);
        ::unlink(temporaryName.constData());
        return false;
    }
    fd = made;
    openFor = base;
    batches = records.isEmpty() ? 0 : 1;
    ++generation;
    return true;
}

bool StateJournal::open(QString *error)
{
    const Identity base = identityOf(state);
    if (fd >= 0 && base == openFor && !damaged)
        return true;
    closeFile();
    const QString path = pathFor(state);
    const QByteArray name = QFile::encodeName(path);
    QFile file(path);
    Contents contents;
    if (file.open(QIODevice::ReadOnly))
        contents = readContents(file.readAll(), base);
    else if (file.exists()) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    file.close();
    if (!contents.isJournal || contents.header != base) {
        // A journal of another state file: what of it still adds to this
        // one (after a successor frame naming it) is carried over.
        return startAnew(base, contents.records, error, contents.secondsKnown ? &contents.seconds : nullptr);
    }
    // The journal of the state file in place: appended to, never emptied.
    // A frame a power cut left half-written is cut off first.
    fd = ::open(name.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || (contents.damaged && (::ftruncate(fd, contents.wholeEnd) != 0 || !flushed(fd))) ||
        ::lseek(fd, contents.wholeEnd, SEEK_SET) < 0) {
        *error = QStringLiteral("%1: %2").arg(path, errnoText());
        closeFile();
        return false;
    }
    openFor = base;
    batches = contents.batches;
    return true;
}

bool StateJournal::append(std::unique_lock<std::mutex> &hold, const QByteArray &bytes, QString *error,
                          bool flush)
{
    const off_t at = ::lseek(fd, 0, SEEK_END);
    bool written = writeAll(fd, bytes);
    if (written && flush) {
        // The descriptor is closed or replaced on the job's thread alone
        // (this one), so it stays what it is while the lock is let go.
        const int file = fd;
        hold.unlock();
        written = flushed(file);
        const int code = errno;
        hold.lock();
        errno = code;
    }
    if (written)
        return true;
    *error = QStringLiteral("%1: %2").arg(pathFor(state), errnoText());
    // What may stand half-written is cut off again, so the next commit
    // writes over it; should that fail too, the reader stops at it.
    if (at >= 0 && ::ftruncate(fd, at) == 0)
        flushed(fd);
    if (flush)
        closeFile();
    else
        damaged = true;
    return false;
}

bool StateJournal::commit(QString *error, bool flush)
{
    std::unique_lock<std::mutex> hold(lock);
    if (pendingRecords == 0 && pendingArrivals.isEmpty() && pendingWithdrawals.isEmpty() &&
        !pendingSecondsSet)
        return true;
    const int count = pendingRecords;
    const bool withSeconds = pendingSecondsSet;
    Seconds seconds;
    seconds.swap(pendingSeconds);
    pendingSecondsSet = false;
    QByteArray records;
    records.swap(pending);
    pendingRecords = 0;
    const qint64 batch = pendingBatch++;
    QHash<quint32, QVector<int>> arrivals;
    arrivals.swap(pendingArrivals);
    QHash<quint32, QVector<int>> withdrawals;
    withdrawals.swap(pendingWithdrawals);
    if (state.isEmpty()) {
        *error = QStringLiteral("the job has no state file");
        return false;
    }
    const quint64 before = generation;
    if (!open(error))
        return false;
    // A file started anew holds none of the batches the arrivals name.
    if (generation != before) {
        arrivals.clear();
        withdrawals.clear();
    }
    QByteArray bytes;
    const quint32 first = batches;
    if (count > 0) {
        QByteArray payload;
        payload.reserve(records.size() + 4);
        appendBigEndian<quint32>(payload, quint32(count));
        payload += records;
        bytes += frameOf(payload);
    }
    // Arrivals of batches that went to the file now open (a file started
    // anew since knows nothing of them).
    for (auto it = arrivals.cbegin(); it != arrivals.cend(); ++it) {
        if (it.key() >= first)
            continue;
        bytes += frameOf(bitsFrame(ArrivedFrame, QByteArray(), it.key(), it.value()));
    }
    for (auto it = withdrawals.cbegin(); it != withdrawals.cend(); ++it) {
        if (it.key() < first)
            bytes += frameOf(bitsFrame(WithdrawnFrame, QByteArray(), it.key(), it.value()));
    }
    // After the records it belongs with: a reader that meets it has read
    // them too.
    if (withSeconds)
        bytes += frameOf(secondsFrame(seconds));
    if (!append(hold, bytes, error, flush || count > 0 || withSeconds))
        return false;
    if (count > 0) {
        frameOfBatch.insert(batch, first);
        batches = first + 1;
    }
    return true;
}

void StateJournal::madeNow(const Ticket &ticket)
{
    std::unique_lock<std::mutex> hold(lock);
    if (!ticket.isValid() || fd < 0 || damaged || bootId().isEmpty())
        return;
    const auto frame = frameOfBatch.constFind(ticket.batch);
    if (frame == frameOfBatch.cend())
        return;
    QString error;
    // Nothing waits for the disk: the frame counts only until a restart of
    // the system, which a kill does not bring.
    if (!append(hold, frameOf(bitsFrame(MadeFrame, bootId(), *frame, {ticket.index})), &error, false))
        LOG_WARNING << "the journal could not say that a copy went to its name:" << error;
}

bool StateJournal::beforeStateReplaced(const Identity &next, const QVector<Record> &records, QString *error)
{
    std::unique_lock<std::mutex> hold(lock);
    // Without records the new state file holds everything: a journal that
    // names another one is not read.
    if (records.isEmpty())
        return true;
    if (state.isEmpty() || !open(error))
        return false;
    QByteArray control;
    appendBigEndian<quint32>(control, ControlFrame);
    appendBigEndian<quint8>(control, SuccessorFrame);
    appendIdentity(control, next);
    QByteArray payload;
    appendBigEndian<quint32>(payload, quint32(records.size()));
    for (const Record &record : records)
        appendRecord(payload, record, record.arrived);
    if (!append(hold, frameOf(control) + frameOf(payload), error))
        return false;
    ++batches;
    return true;
}

void StateJournal::stateReplaced(const QVector<Record> &records)
{
    const std::lock_guard<std::mutex> hold(lock);
    closeFile();
    pending.clear();
    pendingRecords = 0;
    pendingSecondsSet = false;
    pendingSeconds.clear();
    if (state.isEmpty())
        return;
    if (records.isEmpty()) {
        const QByteArray path = QFile::encodeName(pathFor(state));
        if (::unlink(path.constData()) != 0 && errno != ENOENT)
            LOG_WARNING << "could not remove the journal" << pathFor(state) << errnoText();
        return;
    }
    // Should this fail, the journal as it stands says the same (after its
    // successor frame).
    QString error;
    if (!startAnew(identityOf(state), records, &error))
        LOG_WARNING << "could not start the journal anew:" << error;
    closeFile();
}

void StateJournal::clear()
{
    stateReplaced(QVector<Record>());
}

void StateJournal::addSeconds(const Seconds &seconds)
{
    const std::lock_guard<std::mutex> hold(lock);
    pendingSecondsSet = true;
    pendingSeconds = seconds;
}

bool StateJournal::hasPending() const
{
    const std::lock_guard<std::mutex> hold(lock);
    return pendingRecords > 0 || !pendingArrivals.isEmpty() || !pendingWithdrawals.isEmpty() ||
           pendingSecondsSet;
}

QVector<StateJournal::Record> StateJournal::read(const QString &statePath, const Identity &base,
                                                 Seconds *seconds, bool *secondsKnown)
{
    if (seconds)
        seconds->clear();
    if (secondsKnown)
        *secondsKnown = false;
    QFile file(pathFor(statePath));
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return QVector<Record>();
    const Contents contents = readContents(file.readAll(), base);
    if (!contents.isJournal) {
        LOG_WARNING << "journal" << file.fileName() << "is not one; not read";
        return QVector<Record>();
    }
    // Most often a journal whose removal a crash took back: the state file
    // that replaced its own holds what it says, and a damaged tail of it
    // is no loss.
    if (!contents.live)
        LOG_DEBUG << "journal" << file.fileName() << "belongs to another state file; not read";
    else if (contents.damaged)
        LOG_WARNING << "journal" << file.fileName()
                    << "ends in a frame cut short or damaged; the frames before it"
                    << "are read";
    if (seconds)
        *seconds = contents.seconds;
    if (secondsKnown)
        *secondsKnown = contents.secondsKnown;
    return contents.records;
}
