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
#include <fcntl.h>
#include <unistd.h>

namespace {

struct LoggerState
{
    QString logFilePath;
    std::atomic<int> minimumLevel{1};
    std::atomic<bool> console{true};
    QFile logFile;
    QTextStream stream;
    bool fileOpen = false;
    QMutex mutex;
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
    const int cut = qMax(text.lastIndexOf(QLatin1Char('\\')), text.lastIndexOf(QLatin1Char('/')));
    return cut < 0 ? text : text.mid(cut + 1);
}

} // namespace

void Logger::write(int level, const char *file, int line, const char *, const QString &message)
{
    LoggerState &s = state();
    if (level < s.minimumLevel.load(std::memory_order_relaxed))
        return;
    QMutexLocker lock(&s.mutex);
    const QString text = QStringLiteral("%1 %2 %3 %4 %5")
                             .arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")))
                             .arg(levelLetter(level))
                             .arg(fileNameOf(file))
                             .arg(line)
                             .arg(message);
    if (s.console.load(std::memory_order_relaxed)) {
        QByteArray bytes = text.toUtf8();
        bytes.append('\n');
        fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        fflush(stdout);
    }
    if (s.fileOpen) {
        s.stream << text << "\n";
        s.stream.flush();
    }
}

void Logger::setLevel(int level)
{
    state().minimumLevel = level;
}

void Logger::setLogFile(const QString &path)
{
    QMutexLocker lock(&state().mutex);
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
    LOG_INFO.noquote() << "Application name:" << QCoreApplication::applicationName();
    LOG_INFO.noquote() << "Organisation :" << QCoreApplication::organizationName();
    LOG_INFO.noquote() << "Home folder:" << QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    LOG_INFO.noquote() << "Data location:" << QStandardPaths::writableLocation(QStandardPaths::DataLocation);
    LOG_INFO.noquote() << "Document location:"
                       << QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    LOG_INFO.noquote() << "Running on:" << QSysInfo::prettyProductName() << QSysInfo::currentCpuArchitecture();
}

QChar Logger::levelLetter(int level)
{
    static const char letters[] = "TDIWEF";
    if (level < 0 || level > 5)
        return QChar(0);
    return QLatin1Char(letters[level]);
}

void Logger::setConsoleEnabled(bool enabled)
{
    state().console = enabled;
}
