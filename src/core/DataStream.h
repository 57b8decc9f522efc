#pragma once
// Every file, record and message of the system is streamed at the stream
// version of the Qt 5.9 series; Qt 5.15's default would change the bytes.
// All QDataStream objects are made through this class.

#include <QDataStream>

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
};
