/*
 * Writes log lines to standard output and, once openLogFile has run, to a file. All settings live
 * in one shared state: the level and the switches are atomic, so wants can turn a line down
 * without locking, while the path, the file, the stream and the cached time offset belong to the
 * mutex. write checks the level, takes the mutex, builds the line once and sends it to each output
 * in use. setLogFile must come before openLogFile, which does nothing without a path.
 */
#include "core/Logger.h"

#include "core/LogDevice.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTextCodec>
#include <QTextStream>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

struct LoggerState
{
    QString logFilePath;
    // Level 0, trace, is dropped until setLevel lowers this.
    std::atomic<int> minimumLevel{1};
    std::atomic<bool> console{true};
    QFile logFile;
    QTextStream stream;
    // Read without the mutex by wants; written under it.
    std::atomic<bool> fileOpen{false};
    // The mutex is not recursive, so code that holds it must not log: write would wait for itself.
    QMutex mutex;
    // Local time offset, looked up again once a minute: asking the C library
    // for local time on every line re-reads the zone file each time.
    long utcOffset = 0;
    time_t offsetCheckedAt = 0;
};

// Lives as long as the process, so threads that log during shutdown never
// reach a destroyed logger.
LoggerState &state()
{
    static LoggerState *s = new LoggerState;
    return *s;
}

QString fileNameOf(const char *path)
{
    const QString text = QString::fromUtf8(path ? path : "");
    // Both separators are looked for and the later one wins; a path with neither is kept whole.
    const int cut = qMax(text.lastIndexOf(QLatin1Char('\\')), text.lastIndexOf(QLatin1Char('/')));
    return cut < 0 ? text : text.mid(cut + 1);
}

// "hh:mm:ss.zzz" of the local time of day; called with the mutex held.
QString localTimeOfDay(LoggerState &s)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Zero means never looked up. A clock set back also forces a new lookup, as the age would
    // otherwise stay below 60 until time caught up.
    if (s.offsetCheckedAt == 0 || now.tv_sec - s.offsetCheckedAt >= 60 || now.tv_sec < s.offsetCheckedAt) {
        tm local;
        localtime_r(&now.tv_sec, &local);
        s.utcOffset = local.tm_gmtoff;
        s.offsetCheckedAt = now.tv_sec;
    }
    // The second modulo keeps the result in 0 to 86399 even for a negative sum: -3600 gives 82800,
    // which is 23:00:00.
    const long long seconds = ((static_cast<long long>(now.tv_sec) + s.utcOffset) % 86400 + 86400) % 86400;
    char text[16];
    snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", int(seconds / 3600), int(seconds / 60 % 60),
             int(seconds % 60), int(now.tv_nsec / 1000000));
    return QString::fromLatin1(text);
}

} // namespace

void Logger::write(int level, const char *file, int line, const char *, const QString &message)
{
    LoggerState &s = state();
    // Tested before the mutex is taken, so unwanted lines do not hold up other threads.
    if (level < s.minimumLevel.load(std::memory_order_relaxed))
        return;
    QMutexLocker lock(&s.mutex);
    const bool console = s.console.load(std::memory_order_relaxed);
    if (!console && !s.fileOpen)
        return;
    // The message is filled in last, so a "%1" inside it is not taken for a place of a later
    // argument.
    const QString text = QStringLiteral("%1 %2 %3 %4 %5")
                             .arg(localTimeOfDay(s))
                             .arg(levelLetter(level))
                             .arg(fileNameOf(file))
                             .arg(line)
                             .arg(message);
    if (console) {
        QByteArray bytes = text.toUtf8();
        bytes.append('\n');
        fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        // Flushing each line keeps it from being lost in the buffer if the process crashes.
        fflush(stdout);
    }
    if (s.fileOpen) {
        s.stream << text << "\n";
        s.stream.flush();
    }
}

bool Logger::wants(int level)
{
    const LoggerState &s = state();
    return level >= s.minimumLevel.load(std::memory_order_relaxed) &&
           (s.console.load(std::memory_order_relaxed) || s.fileOpen.load(std::memory_order_relaxed));
}

void Logger::setLevel(int level)
{
    // The level is atomic, so a change needs no mutex and applies to later lines.
    state().minimumLevel = level;
}

void Logger::setLogFile(const QString &path)
{
    QMutexLocker lock(&state().mutex);
    // This only stores the path; a file already in use stays until openLogFile is called.
    state().logFilePath = path;
}

void Logger::openLogFile()
{
    LoggerState &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.logFilePath.isEmpty())
        return;
    s.fileOpen = true;
    // Create the file owner-only before Qt opens it; an existing file keeps
    // its mode and its lines (every run appends).
    const QByteArray native = QFile::encodeName(s.logFilePath);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    s.logFile.setFileName(s.logFilePath);
    s.logFile.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Text);
    s.stream.setDevice(&s.logFile);
    s.stream.setCodec(QTextCodec::codecForName("UTF-8"));
}

void Logger::LogPlatformInfo()
{
    // noquote keeps the quotation marks QDebug puts around strings out of the log.
    LOG_INFO.noquote() << "Application name:" << QCoreApplication::applicationName();
    LOG_INFO.noquote() << "Organisation :" << QCoreApplication::organizationName();
    LOG_INFO.noquote() << "Home folder:" << QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    // This folder is derived from the organisation and application names, so they must be set
    // before this runs.
    LOG_INFO.noquote() << "Data location:" << QStandardPaths::writableLocation(QStandardPaths::DataLocation);
    LOG_INFO.noquote() << "Document location:"
                       << QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    LOG_INFO.noquote() << "Running on:" << QSysInfo::prettyProductName()
                       << QSysInfo::currentCpuArchitecture();
}

QChar Logger::levelLetter(int level)
{
    static const char letters[] = "TDIWEF";
    // The bounds protect the index into the six letters; any other level gives a null character.
    if (level < 0 || level > 5)
        return QChar(0);
    return QLatin1Char(letters[level]);
}

void Logger::setConsoleEnabled(bool enabled)
{
    state().console = enabled;
}
