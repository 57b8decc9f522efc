#pragma once
// Every file, record and message of the system is streamed at the stream
// version of the Qt 5.9 series; Qt 5.15's default would change the bytes.
// All QDataStream objects are made through this class.
//
// The static readers below are for bytes that come from a file or another
// computer. The toolkit's container readers reserve whatever count the data
// declares before reading an item, and its date reader accepts time-zone
// specs whose zone this machine may not know (writing such a date back
// crashes inside the toolkit). These readers trust no count and no zone: a
// count is checked against the bytes left, lists grow only as items arrive,
// and every date comes out in UTC. On failure they set the stream's status
// (ReadPastEnd or ReadCorruptData) and leave their target unchanged.

#include <QByteArray>
#include <QDataStream>
#include <QDateTime>
#include <QStringList>
#include <QVariant>

#include <initializer_list>

class DataStream : public QDataStream
{
public:
    static constexpr QDataStream::Version FormatVersion = QDataStream::Qt_5_9;

    explicit DataStream(QIODevice *device) : QDataStream(device) { setVersion(FormatVersion); }
    DataStream(QByteArray *bytes, QIODevice::OpenMode mode) : QDataStream(bytes, mode)
    {
        setVersion(FormatVersion);
    }
    explicit DataStream(const QByteArray &bytes) : QDataStream(bytes) { setVersion(FormatVersion); }

    // Bytes the stream can still read; -1 when that is not known (no device,
    // or a sequential one).
    static qint64 bytesLeft(const QDataStream &in);

    // Reads a quint32 item count and refuses one whose items, at least
    // minItemBytes each, cannot fit in the bytes left (on a device that can
    // tell). Reserve no more than a bounded part of it: read items make a
    // list grow.
    static bool readCount(QDataStream &in, quint32 &count, qint64 minItemBytes);

    // A QString or QByteArray in the toolkit's form, whose declared length is
    // checked against the bytes left before anything is allocated (the
    // toolkit's readers allocate up to a megabyte ahead of the data).
    static bool readString(QDataStream &in, QString &out);
    static bool readBytes(QDataStream &in, QByteArray &out);

    // A QStringList in the toolkit's form (count, then the strings).
    static bool readStringList(QDataStream &in, QStringList &out);

    // A QDateTime in the toolkit's form at this stream version, given in
    // UTC. A null date stays null. Local times and fixed offsets (which other
    // writers of the same formats use) are converted; the time-zone timeSpec and
    // any timeSpec byte the toolkit never writes are refused, and so are fields
    // that no valid or null date writes.
    static bool readDateTime(QDataStream &in, QDateTime &out);

    // The head of a QVariant: its type id and null flag, and for a user type
    // (QMetaType::User, 1024 in the stream) its registered name without the
    // terminating zero. The value follows in the stream.
    static bool readVariantHead(QDataStream &in, quint32 &typeId, QByteArray &userTypeName);

    // The value of a variant whose head was read: nothing for the invalid
    // variant, else one of the plain types in allowedTypes (QMetaType ids of
    // Bool, Int, UInt, LongLong, ULongLong, Double, QString, QByteArray). Any
    // other type is refused: the toolkit's readers of the others (lists,
    // images, pens, polygons) reserve stored counts or decode pictures.
    static bool readPlainValue(QDataStream &in, quint32 typeId, QVariant &out,
                               std::initializer_list<int> allowedTypes);

    // Head and plain value in one; user types are refused.
    static bool readPlainVariant(QDataStream &in, QVariant &out, std::initializer_list<int> allowedTypes);

    // Marks the stream as holding data no writer of ours produces.
    static bool refuse(QDataStream &in);
};
