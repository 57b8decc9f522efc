// tandrel-bench pass: a job that the engine refuses to run must end the
// command with the engine's reason instead of a wait for a pass that never
// comes; a pass that runs reports the engine's times of its phases; the
// source's deletion proposals of a two-way job are answered on their own;
// a vault on disk is one job across calls, deletions included.

#include "remote/vault/VaultFileUtils.h"
#include "support/VaultFixture.h"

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

    // A call killed after it ran a pass leaves the job as the engine wrote
    // it: the next call is that job and proposes the deletion of a file the
    // user removed (the state handed back only at a normal end was lost
    // with the first call, which then lost the job).
    void killedCallKeepsTheJob()
    {
        QTemporaryDir tmp;
        for (const char *name : {"source/a.txt", "source/b.txt"})
            QVERIFY(write(tmp.filePath(QLatin1String(name)), "x"));
        QVERIFY(QDir(tmp.path()).mkdir(QStringLiteral("destination")));
        const QStringList job = {QStringLiteral("pass"),
                                 QStringLiteral("--source"),
                                 tmp.filePath(QStringLiteral("source")),
                                 QStringLiteral("--destination"),
                                 tmp.filePath(QStringLiteral("destination")),
                                 QStringLiteral("--state"),
                                 tmp.filePath(QStringLiteral("job.sync"))};
        QProcess first;
        // Passes enough that the call is still running when it is killed.
        first.start(bench, job + QStringList{QStringLiteral("--passes"), QStringLiteral("100000")});
        QByteArray out;
        while (!out.contains('\n')) {
            QVERIFY2(first.waitForReadyRead(120000), "the first pass did not end");
            out += first.readAllStandardOutput();
        }
        first.kill();
        QVERIFY(first.waitForFinished(30000));
        QVERIFY(QFileInfo::exists(tmp.filePath(QStringLiteral("destination/a.txt"))));

        QVERIFY(QFile::remove(tmp.filePath(QStringLiteral("source/a.txt"))));
        QList<QJsonObject> passes;
        QCOMPARE(call(job, &passes), 0);
        QCOMPARE(passes.first().value(QStringLiteral("prompts_destination")).toInt(), 1);
    }

    // The record has no flag for deletions on the source: a two-way job
    // proposes them, and --answer-source answers them apart from the
    // destination's. A one-way job is told that it never has any.
    void sourceDeletionsOfATwoWayJob()
    {
        QTemporaryDir tmp;
        for (const char *name : {"source/a.txt", "source/b.txt"})
            QVERIFY(write(tmp.filePath(QLatin1String(name)), "x"));
        QVERIFY(QDir(tmp.path()).mkdir(QStringLiteral("destination")));
        const QStringList job = {QStringLiteral("pass"),
                                 QStringLiteral("--source"),
                                 tmp.filePath(QStringLiteral("source")),
                                 QStringLiteral("--destination"),
                                 tmp.filePath(QStringLiteral("destination")),
                                 QStringLiteral("--state"),
                                 tmp.filePath(QStringLiteral("job.sync")),
                                 QStringLiteral("--two-way")};
        QList<QJsonObject> passes;
        QCOMPARE(call(job, &passes), 0);
        QVERIFY(QFile::remove(tmp.filePath(QStringLiteral("destination/a.txt"))));
        QVERIFY(QFile::remove(tmp.filePath(QStringLiteral("source/b.txt"))));
        QCOMPARE(call(job + QStringList{QStringLiteral("--answer"), QStringLiteral("deny"),
                                        QStringLiteral("--answer-source"), QStringLiteral("allow")},
                      &passes),
                 0);
        QCOMPARE(passes.first().value(QStringLiteral("prompts_source")).toInt(), 1);
        QCOMPARE(passes.first().value(QStringLiteral("prompts_destination")).toInt(), 1);
        QVERIFY(!QFileInfo::exists(tmp.filePath(QStringLiteral("source/a.txt"))));
        QVERIFY(QFileInfo::exists(tmp.filePath(QStringLiteral("destination/b.txt"))));

        QString said;
        QStringList oneWay = job;
        oneWay.removeAll(QStringLiteral("--two-way"));
        QCOMPARE(call(oneWay + QStringList{QStringLiteral("--answer-source"), QStringLiteral("allow")},
                      &passes, &said),
                 2);
        QVERIFY2(said.contains(QStringLiteral("needs --two-way")), qPrintable(said));
    }

    // --vault DIR --vault-password TEXT on a vault in its files on disk: a
    // two-way job takes the vault's file and puts the source's in; the next
    // call, over --state, carries an allowed deletion into the vault; a
    // wrong password ends with the engine's reason.
    void vaultJobAcrossCalls()
    {
        QTemporaryDir tmp;
        const QString vault = tmp.filePath(QStringLiteral("vault"));
        const QString password = QStringLiteral("bench vault password");
        VaultFixture::Entry docs;
        docs.path = QStringLiteral("/docs");
        docs.folder = true;
        VaultFixture::Entry a;
        a.path = QStringLiteral("/docs/a.txt");
        a.contents = "from the vault";
        a.created = a.modified = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);
        QByteArray key(128, '\0');
        for (int i = 0; i < key.size(); ++i)
            key[i] = char(29 + i * 7);
        VaultFixture::writeVault(vault, password, key, 1, {docs, a}, QStringLiteral("bench vault"));
        QVERIFY(write(tmp.filePath(QStringLiteral("source/s.txt")), "from the source"));
        // Stamped well before the copy: the vault keeps whole seconds, and a
        // file whose second is the one it was copied in is looked at again
        // as a possible change, which would meet the deletion as a conflict.
        QVERIFY(stamp(tmp.filePath(QStringLiteral("source/s.txt")),
                      QDateTime::fromSecsSinceEpoch(1600000100, Qt::UTC)));
        const QStringList job = {QStringLiteral("pass"),
                                 QStringLiteral("--source"),
                                 tmp.filePath(QStringLiteral("source")),
                                 QStringLiteral("--vault"),
                                 vault,
                                 QStringLiteral("--vault-password"),
                                 password,
                                 QStringLiteral("--state"),
                                 tmp.filePath(QStringLiteral("job.sync")),
                                 QStringLiteral("--two-way"),
                                 QStringLiteral("--allow-deletions-on-destination"),
                                 QStringLiteral("--answer"),
                                 QStringLiteral("allow")};
        QList<QJsonObject> passes;
        QCOMPARE(call(job, &passes), 0);
        QCOMPARE(readFile(tmp.filePath(QStringLiteral("source/docs/a.txt"))), QByteArray("from the vault"));
        QCOMPARE(inVault(vault, password, QStringLiteral("/s.txt")), QByteArray("from the source"));

        QVERIFY(QFile::remove(tmp.filePath(QStringLiteral("source/s.txt"))));
        QCOMPARE(call(job, &passes), 0);
        QCOMPARE(passes.first().value(QStringLiteral("prompts_destination")).toInt(), 1);
        QCOMPARE(inVault(vault, password, QStringLiteral("/s.txt")), QByteArray());
        QCOMPARE(inVault(vault, password, QStringLiteral("/docs/a.txt")), QByteArray("from the vault"));
        // Settled: nothing more to do or to ask.
        QCOMPARE(call(job, &passes), 0);
        QCOMPARE(passes.first().value(QStringLiteral("prompts")).toInt(), 0);
        QCOMPARE(passes.first().value(QStringLiteral("filesToCopyToSource")).toInt(), 0);
        QCOMPARE(passes.first().value(QStringLiteral("filesToCopyToDestination")).toInt(), 0);

        QString said;
        QStringList wrong = job;
        wrong[wrong.indexOf(password)] = QStringLiteral("not the password");
        QCOMPARE(call(wrong, &passes, &said), 1);
        QVERIFY2(said.contains(QStringLiteral("not available")), qPrintable(said));
        QCOMPARE(readFile(tmp.filePath(QStringLiteral("source/docs/a.txt"))), QByteArray("from the vault"));
    }

private:
    static bool write(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }
    static bool stamp(const QString &path, const QDateTime &time)
    {
        QFile file(path);
        return file.open(QIODevice::ReadWrite) && file.setFileTime(time, QFileDevice::FileModificationTime);
    }
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // A file of the vault read through the vault library; empty when there
    // is none.
    static QByteArray inVault(const QString &vault, const QString &password, const QString &vaultPath)
    {
        VaultHandle handle = nullptr;
        if (vapiOpenVault(&handle, vault.toUtf8().constData(), password.toUtf8().constData()) != 0 || !handle)
            return "<vault not opened>";
        QTemporaryDir out;
        const QString local = out.filePath(QStringLiteral("copy"));
        const bool copied = VaultFileUtils(handle).copyFromVault(vaultPath, local, nullptr) == 0;
        vapiCloseVault(handle);
        return copied ? readFile(local) : QByteArray();
    }
    // One call of the bench: its exit code, its pass lines, its error output.
    int call(const QStringList &args, QList<QJsonObject> *passes, QString *said = nullptr)
    {
        QProcess p;
        p.start(bench, args);
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        passes->clear();
        for (const QByteArray &line : p.readAllStandardOutput().trimmed().split('\n')) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (object.contains(QStringLiteral("pass")))
                passes->append(object);
        }
        const QString errors = QString::fromLocal8Bit(p.readAllStandardError());
        if (said)
            *said = errors;
        else if (p.exitCode() != 0)
            qWarning().noquote() << errors;
        return p.exitCode();
    }

    QString bench;
};

QTEST_GUILESS_MAIN(TestBenchPass)
#include "tst_benchpass.moc"
