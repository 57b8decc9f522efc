/*
 * Carries the text of one log statement to Logger: the stream gathers it in a string, and the
 * buffer's destructor writes it through the device in one piece, then deletes the device.
 */
#include "core/LogDevice.h"

#include "core/Logger.h"

LogDevice::LogDevice(int level, const char *file, int line, const char *function)
    : level(level), file(file), line(line), function(function)
{
    open(QIODevice::WriteOnly);
}

LogDevice::~LogDevice() = default;

LogStream LogDevice::openStream(int level, const char *file, int line, const char *function)
{
    // LogStream cannot be copied, so the result must be built directly in the caller's place.
    return LogStream(new LogDevice(level, file, line, function));
}

bool LogDevice::wants(int level)
{
    return Logger::wants(level);
}

qint64 LogDevice::readData(char *, qint64)
{
    return 0;
}

qint64 LogDevice::writeData(const char *data, qint64 len)
{
    if (len > 0)
        Logger::write(level, file, line, function, QString::fromUtf8(data, int(len)));
    return len;
}

LogStreamBuffer::~LogStreamBuffer()
{
    // A statement that streamed nothing leaves no line.
    if (!text.isEmpty()) {
        const QByteArray utf8 = text.toUtf8();
        device->write(utf8.constData(), utf8.size());
    }
    delete device;
}

LogStream::LogStream(LogDevice *device) : LogStreamBuffer(device), QDebug(&text) {}
