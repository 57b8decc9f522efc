// tandrel-bench pass: a job that the engine refuses to run must end the
// command with the engine's reason instead of a wait for a pass that never
// comes; a pass that runs reports the engine's times of its phases.

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestBenchPass : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        bench = qEnvironmentVariable("TANDREL_BUILD_DIR") + QStringLiteral("/bench/tandrel-bench");
        if (!QFileInfo::exists(bench))
            QSKIP("tandrel-bench is not built");
    }

    void refusedPassEndsWithTheReason()
    {
        QTemporaryDir tmp;
        QVERIFY(QDir(tmp.path()).mkdir(QStringLiteral("destination")));
        QProcess p;
        p.start(bench,
                {QStringLiteral("pass"), QStringLiteral("--source"), tmp.filePath(QStringLiteral("missing")),
                 QStringLiteral("--destination"), tmp.filePath(QStringLiteral("destination"))});
        QVERIFY(p.waitForStarted());
        const bool ended = p.waitForFinished(120000);
        if (!ended)
            p.kill();
        QVERIFY2(ended, "the command waited for a pass that the engine refused");
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(p.readAllStandardError().contains("source or destination folder not available"),
                 "no reason given");
    }

    // The first pass copies and writes the state; the second, over the state
    // kept by --state, finds nothing to do. Each line gives the six phases,
    // which lie within the pass.
    void passesReportTheirPhases()
    {
        QTemporaryDir tmp;
        QVERIFY(QDir(tmp.path()).mkpath(QStringLiteral("source/sub")));
        QVERIFY(QDir(tmp.path()).mkdir(QStringLiteral("destination")));
        QFile file(tmp.filePath(QStringLiteral("source/sub/f.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("content") == 7);
        file.close();
        const QStringList args = {QStringLiteral("pass"),
                                  QStringLiteral("--source"),
                                  tmp.filePath(QStringLiteral("source")),
                                  QStringLiteral("--destination"),
                                  tmp.filePath(QStringLiteral("destination")),
                                  QStringLiteral("--state"),
                                  tmp.filePath(QStringLiteral("job.sync"))};
        for (int call = 1; call <= 2; ++call) {
            QProcess p;
            p.start(bench, args);
            QVERIFY(p.waitForFinished(120000));
            QCOMPARE(p.exitCode(), 0);
            const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
            QCOMPARE(lines.size(), 2); // the pass, then the process
            const QJsonObject pass = QJsonDocument::fromJson(lines.first()).object();
            QCOMPARE(pass.value(QStringLiteral("filesToCopyToDestination")).toInt(), call == 1 ? 1 : 0);
            const QJsonObject phases = pass.value(QStringLiteral("phases")).toObject();
            const double total = phases.value(QStringLiteral("total_s")).toDouble(-1);
            QVERIFY(total > 0);
            QVERIFY(total <= pass.value(QStringLiteral("seconds")).toDouble());
            double parts = 0;
            for (const char *name : {"scan_s", "compare_s", "copy_s", "write_s"}) {
                const double value = phases.value(QLatin1String(name)).toDouble(-1);
                QVERIFY2(value >= 0, name);
                parts += value;
            }
            QVERIFY(parts <= total);
            QVERIFY(phases.value(QStringLiteral("load_s")).toDouble(-1) >= 0);
        }
        QVERIFY(QFile::exists(tmp.filePath(QStringLiteral("job.sync"))));
    }

    // --state carries the whole job: the same id and the files the engine
    // keeps beside its state, so that a source emptied on purpose after a
    // restart is the folder of the last pass and its deletions are proposed
    // (a new job each call took it for an unmounted volume).
    void stateCarriesTheWholeJob()
    {
        QTemporaryDir tmp;
        QVERIFY(QDir(tmp.path()).mkpath(QStringLiteral("source/sub")));
        QVERIFY(QDir(tmp.path()).mkdir(QStringLiteral("destination")));
        for (const char *name : {"source/a.txt", "source/sub/b.txt"}) {
            QFile file(tmp.filePath(QLatin1String(name)));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("x") == 1);
        }
        const QStringList args = {QStringLiteral("pass"),
                                  QStringLiteral("--source"),
                                  tmp.filePath(QStringLiteral("source")),
                                  QStringLiteral("--destination"),
                                  tmp.filePath(QStringLiteral("destination")),
                                  QStringLiteral("--state"),
                                  tmp.filePath(QStringLiteral("job.sync")),
                                  QStringLiteral("--answer"),
                                  QStringLiteral("allow"),
                                  QStringLiteral("--allow-deletions-on-destination")};
        auto call = [&](QJsonObject *pass) {
            QProcess p;
            p.start(bench, args);
            if (!p.waitForFinished(120000))
                return -1;
            const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
            *pass = QJsonDocument::fromJson(lines.first()).object();
            if (p.exitCode() != 0)
                qWarning() << p.readAllStandardError();
            return p.exitCode();
        };
        QJsonObject pass;
        QCOMPARE(call(&pass), 0);
        QVERIFY(QFile::exists(tmp.filePath(QStringLiteral("destination/sub/b.txt"))));
        QVERIFY(QDir(tmp.filePath(QStringLiteral("source/sub"))).removeRecursively());
        QVERIFY(QFile::remove(tmp.filePath(QStringLiteral("source/a.txt"))));
        QCOMPARE(call(&pass), 0);
        QCOMPARE(pass.value(QStringLiteral("prompts")).toInt(), 3);
        QVERIFY(!QFile::exists(tmp.filePath(QStringLiteral("destination/a.txt"))));
        QVERIFY(!QFile::exists(tmp.filePath(QStringLiteral("destination/sub"))));
    }

private:
    QString bench;
};

QTEST_GUILESS_MAIN(TestBenchPass)
#include "tst_benchpass.moc"
