#pragma once
// Process-wide log. Any thread may write; one mutex keeps every line whole on
// standard output and in the optional debug log file. Lines are UTF-8 in both.

#include <QChar>
#include <QString>

class Logger
{
public:
    static void write(int level, const char *file, int line, const char *function, const QString &message);
    // Whether write would put a line of level anywhere. Any thread.
    static bool wants(int level);
    static void setLevel(int level);
    static void setLogFile(const QString &path);
    static void openLogFile();
    static void LogPlatformInfo();
    static QChar levelLetter(int level);

    // Lines reach standard output unless a tool (the benchmark) turns that off.
    static void setConsoleEnabled(bool enabled);
};
