/*
 * Reads strings, lists, dates and plain variants from a stream whose contents may be damaged. Each
 * reader builds its result in a local and hands it over only at the end; after a failure the
 * stream has still moved on, so the caller cannot simply try again. The stream's status tells the
 * failures apart: ReadPastEnd for counts and lengths the remaining data cannot hold,
 * ReadCorruptData, set through refuse, for values that are not accepted. The checks against the
 * bytes left need a random-access device; sequential ones take separate paths.
 */
#include "core/DataStream.h"

#include <QIODevice>
#include <QSysInfo>
#include <QTime>
#include <QtEndian>

#include <algorithm>
#include <limits>

namespace {

// The timeSpec byte of a streamed date.
constexpr qint8 LocalSpec = 0;
constexpr qint8 UtcSpec = 1;
constexpr qint8 OffsetSpec = 2;

constexpr qint64 UnixEpochJulianDay = 2440588;
constexpr qint64 MsecsPerDay = 86400000;
// Dates whose milliseconds since 1970 (plus a day for the zone) fit in a
// qint64, the range the toolkit's date arithmetic holds.
constexpr qint64 MaxDaysFromEpoch = std::numeric_limits<qint64>::max() / MsecsPerDay - 2;
// What a null QDate and a null QTime write.
constexpr qint64 NullJulianDay = std::numeric_limits<qint64>::min();
constexpr quint32 NullTime = 0xFFFFFFFFu;
// The largest offset from UTC any zone uses.
constexpr qint32 MaxOffsetSeconds = 14 * 3600;
// Beyond this the list grows as its items arrive; a sequential device cannot
// say how many bytes are left, so its count is not capped.
constexpr quint32 MaxReserve = 1u << 16;

} // namespace

qint64 DataStream::bytesLeft(const QDataStream &in)
{
    const QIODevice *device = in.device();
    if (!device || device->isSequential())
        return -1;
    return device->bytesAvailable();
}

// Gives false so that a reader can return it directly; a status set by an earlier failure is kept.
bool DataStream::refuse(QDataStream &in)
{
    if (in.status() == QDataStream::Ok)
        in.setStatus(QDataStream::ReadCorruptData);
    return false;
}

bool DataStream::readCount(QDataStream &in, quint32 &count, qint64 minItemBytes)
{
    quint32 read = 0;
    in >> read;
    if (in.status() != QDataStream::Ok)
        return false;
    const qint64 left = bytesLeft(in);
    // Dividing the bytes left avoids a product that could overflow. With 100 bytes left and items
    // of at least 4 bytes, a count of 25 passes and 26 is refused; when the rest is unknown (-1)
    // any count passes.
    if (left >= 0 && minItemBytes > 0 && qint64(read) > left / minItemBytes) {
        in.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    count = read;
    return true;
}

namespace {

// The declared length of a string or byte array; false when it cannot fit.
bool readLength(QDataStream &in, quint32 &length, bool &isNull)
{
    in >> length;
    if (in.status() != QDataStream::Ok)
        return false;
    isNull = length == 0xFFFFFFFFu;
    if (isNull)
        return true;
    // A device that cannot tell gives -1, which every length exceeds, so callers must branch off
    // such devices before they come here.
    if (qint64(length) > DataStream::bytesLeft(in)) {
        in.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    return true;
}

} // namespace

bool DataStream::readString(QDataStream &in, QString &out)
{
    // A sequential device cannot say what is left: the toolkit's reader
    // grows the text a megabyte at a time as the data arrives.
    if (bytesLeft(in) < 0) {
        QString text;
        in >> text;
        if (in.status() != QDataStream::Ok)
            return false;
        out = text;
        return true;
    }
    quint32 length = 0;
    bool isNull = false;
    if (!readLength(in, length, isNull))
        return false;
    if (isNull) {
        out = QString();
        return true;
    }
    // The length counts bytes and each UTF-16 unit takes two, so 6 bytes make 3 units and an odd
    // length cannot be text.
    if (length % 2 != 0)
        return refuse(in);
    QString text(int(length / 2), Qt::Uninitialized);
    if (in.readRawData(reinterpret_cast<char *>(text.data()), int(length)) != int(length)) {
        in.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    const bool bigEndian = in.byteOrder() == QDataStream::BigEndian;
    // Units are swapped only when the stream's byte order differs from the machine's: on a
    // little-endian machine the big-endian bytes 00 41 load as 0x4100 and become 0x0041, the
    // letter A.
    if (bigEndian != (QSysInfo::ByteOrder == QSysInfo::BigEndian)) {
        ushort *units = reinterpret_cast<ushort *>(text.data());
        for (int i = 0; i < text.size(); ++i)
            units[i] = qbswap(units[i]);
    }
    out = text;
    return true;
}

bool DataStream::readBytes(QDataStream &in, QByteArray &out)
{
    if (bytesLeft(in) < 0) {
        QByteArray bytes;
        in >> bytes;
        if (in.status() != QDataStream::Ok)
            return false;
        out = bytes;
        return true;
    }
    quint32 length = 0;
    bool isNull = false;
    if (!readLength(in, length, isNull))
        return false;
    if (isNull) {
        out = QByteArray();
        return true;
    }
    QByteArray bytes(int(length), Qt::Uninitialized);
    if (in.readRawData(bytes.data(), int(length)) != int(length)) {
        in.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    out = bytes;
    return true;
}

bool DataStream::readStringList(QDataStream &in, QStringList &out)
{
    quint32 count = 0;
    // Each string takes at least its 4-byte length.
    if (!readCount(in, count, 4))
        return false;
    QStringList list;
    // On a sequential device the count is unchecked, so no more than 65536 places are reserved
    // however large it is.
    list.reserve(int(std::min(count, MaxReserve)));
    for (quint32 i = 0; i < count; ++i) {
        QString text;
        if (!readString(in, text))
            return false;
        list.append(text);
    }
    out.swap(list);
    return true;
}

bool DataStream::readDateTime(QDataStream &in, QDateTime &out)
{
    qint64 julianDay = 0;
    quint32 msecs = 0;
    qint8 timeSpec = 0;
    in >> julianDay >> msecs >> timeSpec;
    if (in.status() != QDataStream::Ok)
        return false;
    qint32 offset = 0;
    // Only this form carries an offset. It is read before the null check so that a null date also
    // leaves the stream at the next field. The limit is 50400 seconds, so 50401 is refused.
    if (timeSpec == OffsetSpec) {
        in >> offset;
        if (in.status() != QDataStream::Ok)
            return false;
        if (offset < -MaxOffsetSeconds || offset > MaxOffsetSeconds)
            return refuse(in);
    } else if (timeSpec != LocalSpec && timeSpec != UtcSpec) {
        return refuse(in);
    }

    // Both fields must hold their null marks; a null mark in only one of them fails the range
    // check below.
    if (julianDay == NullJulianDay && msecs == NullTime) {
        out = QDateTime();
        return true;
    }
    // Compared without subtracting: the day is any 64-bit value.
    if (julianDay < UnixEpochJulianDay - MaxDaysFromEpoch ||
        julianDay > UnixEpochJulianDay + MaxDaysFromEpoch || msecs >= quint32(MsecsPerDay))
        return refuse(in);

    // msecs is below 86400000 here, so it fits an int and lies within the day.
    const QDate date = QDate::fromJulianDay(julianDay);
    const QTime time = QTime::fromMSecsSinceStartOfDay(int(msecs));
    // 12:00 at an offset of 7200 seconds becomes 10:00 UTC. A local time is taken in this
    // machine's zone, so the same bytes can give another moment on another computer.
    QDateTime read;
    if (timeSpec == UtcSpec)
        read = QDateTime(date, time, Qt::UTC);
    else if (timeSpec == OffsetSpec)
        read = QDateTime(date, time, Qt::OffsetFromUTC, offset).toUTC();
    else
        read = QDateTime(date, time, Qt::LocalTime).toUTC();
    if (!read.isValid())
        return refuse(in);
    out = read;
    return true;
}

bool DataStream::readVariantHead(QDataStream &in, quint32 &typeId, QByteArray &userTypeName)
{
    quint32 type = 0;
    // The flag is read to keep the stream in step and then dropped, so a null variant of a plain
    // type comes out of readPlainValue as an ordinary value.
    qint8 isNull = 0;
    in >> type >> isNull;
    if (in.status() != QDataStream::Ok)
        return false;
    QByteArray name;
    if (type == QMetaType::User) {
        if (!readBytes(in, name))
            return false;
        // Written with its terminating zero.
        if (!name.endsWith('\0'))
            return refuse(in);
        name.chop(1);
    }
    typeId = type;
    userTypeName = name;
    return true;
}

bool DataStream::readPlainVariant(QDataStream &in, QVariant &out, std::initializer_list<int> allowedTypes)
{
    quint32 type = 0;
    QByteArray name;
    return readVariantHead(in, type, name) && readPlainValue(in, type, out, allowedTypes);
}

bool DataStream::readPlainValue(QDataStream &in, quint32 type, QVariant &out,
                                std::initializer_list<int> allowedTypes)
{
    // The invalid variant passes whatever allowedTypes holds, and no value bytes are read for it.
    if (type == QMetaType::UnknownType) {
        out = QVariant();
        return true;
    }
    if (std::find(allowedTypes.begin(), allowedTypes.end(), int(type)) == allowedTypes.end())
        return refuse(in);

    QVariant value;
    switch (type) {
    case QMetaType::Bool: {
        bool v = false;
        in >> v;
        value = v;
        break;
    }
    case QMetaType::Int: {
        qint32 v = 0;
        in >> v;
        value = v;
        break;
    }
    case QMetaType::UInt: {
        quint32 v = 0;
        in >> v;
        value = v;
        break;
    }
    case QMetaType::LongLong: {
        qint64 v = 0;
        in >> v;
        value = v;
        break;
    }
    case QMetaType::ULongLong: {
        quint64 v = 0;
        in >> v;
        value = v;
        break;
    }
    case QMetaType::Double: {
        double v = 0;
        in >> v;
        value = v;
        break;
    }
    case QMetaType::QString: {
        QString v;
        // The result is not tested here: a failure stays in the stream's status, and the check
        // after the switch returns false for it.
        readString(in, v);
        value = v;
        break;
    }
    case QMetaType::QByteArray: {
        QByteArray v;
        readBytes(in, v);
        value = v;
        break;
    }
    default:
        // Reached when the caller allowed a type that no case above can read.
        return refuse(in);
    }
    if (in.status() != QDataStream::Ok)
        return false;
    out = value;
    return true;
}
