/*
 * Drives the logger through its stream calls and LOG_ macros, then reads the resulting text back
 * from a real file in a temporary folder. initTestCase points the logger at that file and sets the
 * level; the slots after it share the file and the logger's global settings, and Qt Test runs them
 * in declaration order. newLines() keeps an offset into the file, so a test sees just what was
 * written since the last read. A test that logs has to read its own lines, or they add to the
 * count of the next one.
 */
#include "core/LogDevice.h"
#include "core/Logger.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QThread>
#include <QtTest>

#include <ctime>
#include <sys/stat.h>

class TestLogger : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString path;
    // Counted in bytes, not characters, because it is a seek position and UTF-8 can take several
    // bytes for one character.
    qint64 consumed = 0;

    // Lines appended to the log file since the previous call.
    QStringList newLines()
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        f.seek(consumed);
        const QByteArray bytes = f.readAll();
        consumed += bytes.size();
        QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
        // The newline that ends the last line leaves an empty piece after the split; kept, it
        // would make one logged line count as two.
        lines.removeAll(QString());
        return lines;
    }

private slots:
    void initTestCase()
    {
        // An odd offset shows a line stamped in UTC or with a stale offset.
        qputenv("TZ", "UTC-05:45");
        // Makes the C library take up the changed TZ before the first line is logged. POSIX counts
        // offsets westwards, so this zone is 5 h 45 min ahead of UTC.
        tzset();
        path = dir.filePath(QStringLiteral("debug.log"));
        Logger::setConsoleEnabled(false);
        // Level 1 lets LOG_DEBUG through and drops LOG_TRACE; later tests count on both.
        Logger::setLevel(1);
        Logger::setLogFile(path);
        Logger::openLogFile();
    }

    void fileIsOwnerOnly()
    {
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
    }

    void lineFormat()
    {
        // The temporary stream ends with this statement, which completes the line. Of the source
        // only the last path part is printed, and the function name is left out. The blank before
        // the end of the pattern is the one the stream puts after each item.
        LogDevice::openStream(4, "src\\basic\\Settings", 42, "Settings::read")
            << "error reading settings" << QStringLiteral("disk full");
        const QStringList lines = newLines();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d E Settings 42 "
                                                   "error reading settings \"disk full\" $"))
                     .match(lines.first())
                     .hasMatch(),
                 qPrintable(lines.first()));
    }

    void stampedInLocalTime()
    {
        const QTime before = QTime::currentTime();
        LOG_DEBUG << "tick";
        const QStringList lines = newLines();
        QCOMPARE(lines.size(), 1);
        const QTime stamped = QTime::fromString(lines.first().left(12), QStringLiteral("hh:mm:ss.zzz"));
        QVERIFY(stamped.isValid());
        // The second test covers midnight: 23:59:59.900 to 00:00:00.100 gives -86399800 ms,
        // although only 200 ms have passed. A stamp in UTC would be off by 20700000 ms and fail
        // both.
        QVERIFY2(qAbs(before.msecsTo(stamped)) < 2000 || qAbs(before.msecsTo(stamped)) > 86398000,
                 qPrintable(lines.first()));
    }

    void fileNameColumn_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QString>("expected");
        QTest::newRow("backslashes") << QByteArray("src\\engine\\SyncEngine") << "SyncEngine";
        QTest::newRow("slashes") << QByteArray("/work/src/core/Folder.cpp") << "Folder.cpp";
        QTest::newRow("no separator") << QByteArray("plain") << "plain";
    }
    void fileNameColumn()
    {
        QFETCH(QByteArray, source);
        QFETCH(QString, expected);
        static QByteArray keep;
        // openStream gets a bare pointer into this array, so it is static to keep the bytes alive
        // after the function returns.
        keep = source;
        LogDevice::openStream(1, keep.constData(), 7, "f") << "x";
        const QStringList lines = newLines();
        QCOMPARE(lines.size(), 1);
        // Split at blanks, field 0 is the time, 1 the level letter, 2 the file name and 3 the line
        // number.
        QCOMPARE(lines.first().section(QLatin1Char(' '), 2, 2), expected);
    }

    void levels()
    {
        LOG_TRACE << "never";
        LogDevice::openStream(1, "f", 1, "f") << "kept";
        LogDevice::openStream(5, "f", 1, "f") << "fatal";
        {
            // A stream that receives nothing must leave no line. The inner scope ends it before
            // the file is read, so a stray line would be counted.
            auto s = LogDevice::openStream(2, "f", 1, "f");
        }
        const QStringList lines = newLines();
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0).section(QLatin1Char(' '), 1, 1), QStringLiteral("D"));
        QCOMPARE(lines.at(1).section(QLatin1Char(' '), 1, 1), QStringLiteral("F"));
        QCOMPARE(Logger::levelLetter(3), QChar('W'));
        QCOMPARE(Logger::levelLetter(9), QChar(0));
    }

    // Under a Latin-1 locale the text must still arrive as UTF-8.
    void utf8WhateverTheLocale()
    {
        QTextCodec *old = QTextCodec::codecForLocale();
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
        const QString text = QStringLiteral("Gr\u00fc\u00dfe \u2713 \u65e5\u672c");
        LOG_DEBUG.noquote() << text;
        // Restored before the checks, since a failing one returns at once and would leave the
        // Latin-1 codec to later tests.
        QTextCodec::setCodecForLocale(old);
        const QStringList lines = newLines();
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().endsWith(text + QLatin1Char(' ')));
    }

    void linesNeverInterleave()
    {
        const int perThread = 2000;
        QList<QThread *> threads;
        for (int t = 0; t < 4; ++t) {
            threads << QThread::create([t] {
                for (int i = 0; i < perThread; ++i)
                    LOG_DEBUG.noquote() << QStringLiteral("thread%1-line%2").arg(t).arg(i)
                                        << QString(50, QLatin1Char(char('a' + t)));
            });
            threads.last()->start();
        }
        // All four threads must have finished before the file is read, or lines still to come
        // would be missing from the count.
        for (QThread *t : threads) {
            t->wait();
            delete t;
        }
        const QStringList lines = newLines();
        QCOMPARE(lines.size(), 4 * perThread);
        const QRegularExpression whole(QStringLiteral(" thread(\\d)-line\\d+ ([a-d])\\2{49} $"));
        for (const QString &line : lines) {
            const auto m = whole.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            // Ties the letters to the thread number on the same line: thread 2 writes 50 times
            // 'c', and 'c' - 'a' is 2.
            QCOMPARE(m.captured(2).at(0).unicode() - 'a', m.captured(1).toInt());
        }
    }

    // A line below the level is not formatted (its operands are not even
    // evaluated); one at or above it is written as before; the statement
    // stays one statement after an unbraced if.
    void unwantedLinesAreSkipped()
    {
        int evaluated = 0;
        auto operand = [&] {
            ++evaluated;
            return QStringLiteral("operand");
        };
        Logger::setLevel(3);
        LOG_DEBUG << operand();
        LOG_INFO.noquote() << operand();
        QCOMPARE(evaluated, 0);
        LOG_WARNING << operand();
        QCOMPARE(evaluated, 1);
        int elses = 0;
        // If the macro ended in an open if, the else would bind to that one and elses would stay
        // 0.
        for (const bool log : {true, false}) {
            if (log)
                LOG_WARNING << "taken";
            else
                ++elses;
        }
        QCOMPARE(elses, 1);
        // Back to the level of initTestCase, as the next test logs with LOG_DEBUG.
        Logger::setLevel(1);
        const QStringList lines = newLines();
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(0).endsWith(QStringLiteral("\"operand\" ")));
        QVERIFY(lines.at(1).endsWith(QStringLiteral("taken ")));
    }

    void appendsAcrossRuns()
    {
        LOG_DEBUG << "before";
        QCOMPARE(newLines().size(), 1);
        Logger::openLogFile();
        LOG_DEBUG << "after";
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll().contains("before"));
        // Also shows that the file was not cut: the old offset would then no longer fit the start
        // of the new line.
        QCOMPARE(newLines().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
