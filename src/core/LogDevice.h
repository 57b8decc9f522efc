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
    // Whether a line of level would be written anywhere: a statement that
    // nobody reads is not formatted at all.
    static bool wants(int level);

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

// Turns a finished statement into void, so that the unwanted branch of
// TLOG's condition has the same type; binds more loosely than <<, so the
// whole statement is streamed first.
struct LogVoidify
{
    void operator&(const QDebug &) const {}
};

// An expression, not an if, so that it sits unbraced after an if of the
// caller's without taking its else; the operands of << are not evaluated
// when the line is not wanted. It stays unparenthesised on purpose: the
// caller's << operands belong inside the conditional's last branch.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TLOG(level)                                                                                          \
    !LogDevice::wants(level)                                                                                 \
        ? void(0)                                                                                            \
        : LogVoidify() & LogDevice::openStream((level), __FILE__, __LINE__, Q_FUNC_INFO)
// NOLINTEND(bugprone-macro-parentheses)
#define LOG_TRACE TLOG(0)
#define LOG_DEBUG TLOG(1)
#define LOG_INFO TLOG(2)
#define LOG_WARNING TLOG(3)
#define LOG_ERROR TLOG(4)
#define LOG_FATAL TLOG(5)
