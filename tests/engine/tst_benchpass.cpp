// tandrel-bench pass against a job that the engine refuses to run: the
// command must end with the engine's reason instead of waiting for a pass
// that never comes.

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestBenchPass : public QObject
{
    Q_OBJECT

private slots:
    void refusedPassEndsWithTheReason()
    {
        const QString bench =
            qEnvironmentVariable("TANDREL_BUILD_DIR") + QStringLiteral("/bench/tandrel-bench");
        if (!QFileInfo::exists(bench))
            QSKIP("tandrel-bench is not built");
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
};

QTEST_GUILESS_MAIN(TestBenchPass)
#include "tst_benchpass.moc"
