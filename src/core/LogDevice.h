#pragma once
// One log statement: LogDevice::openStream returns a QDebug whose finished text
// reaches Logger::write when the statement ends. The stream collects its text
// in a QString (no locale codec is involved), so every character of a message
// arrives unchanged whatever the locale.

#include <QDebug>
#include <QIODevice>

class LogDevice : public QIODevice
{
public:
    LogDevice(int level, const char *file, int line, const char *function);
    ~LogDevice() override;

    static class LogStream openStream(int level, const char *file, int line, const char *function);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 len) override;

private:
    int level;
    const char *file;
    int line;
    const char *function;
};

// Holds the device and the text; a base class of LogStream so that it outlives
// the QDebug part, which hands over its text when it is destroyed.
class LogStreamBuffer
{
protected:
    LogStreamBuffer(LogDevice *device) : device(device) {}
    ~LogStreamBuffer();
    LogDevice *device;
    QString text;
};

class LogStream : private LogStreamBuffer, public QDebug
{
public:
    LogStream(LogDevice *device);
    LogStream(const LogStream &) = delete;
    LogStream &operator=(const LogStream &) = delete;
};

#define TLOG(level) LogDevice::openStream((level), __FILE__, __LINE__, Q_FUNC_INFO)
#define LOG_TRACE TLOG(0)
#define LOG_DEBUG TLOG(1)
#define LOG_INFO TLOG(2)
#define LOG_WARNING TLOG(3)
#define LOG_ERROR TLOG(4)
#define LOG_FATAL TLOG(5)
