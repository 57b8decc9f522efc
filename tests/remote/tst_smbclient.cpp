// The SMB session, folder and file objects against a real Samba server on
// loopback: logins, names that need encoding, reads and writes, whole-file
// transfers that fail cleanly, look-ups that must not turn a failure into
// "missing", and two threads using SMB at once.

#include "core/TempNames.h"
#include "remote/smb/SMBConnection.h"
#include "remote/smb/SMBDirIterator.h"
#include "remote/smb/SMBDirectory.h"
#include "remote/smb/SMBFile.h"
#include "support/SambaServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <pthread.h>

class TestSmbClient : public QObject
{
    Q_OBJECT

private:
    SambaServer server;
    QTemporaryDir local;

    SMBConnection *connect(const QString &root = QString(), const QString &password = QString())
    {
        auto *c =
            new SMBConnection(server.host(), server.user(), password.isNull() ? server.password() : password,
                              server.share(), root, this);
        c->setPort(server.port());
        c->connectShare();
        return c;
    }

    QString writeLocal(const QString &name, const QByteArray &data, const QDateTime &time = QDateTime())
    {
        const QString path = local.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
            return QString();
        if (time.isValid() && (!f.flush() || !f.setFileTime(time, QFileDevice::FileModificationTime)))
            return QString();
        return path;
    }

    static QByteArray pattern(int size)
    {
        QByteArray data(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            data[i] = char((i * 7 + i / 4096) & 0xFF);
        return data;
    }

    QStringList leftoversBelow(const QString &folder) const
    {
        QStringList found;
        const QFileInfoList entries =
            QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QFileInfo &info : entries) {
            if (isTemporaryCopyName(info.fileName()))
                found << info.fileName();
        }
        return found;
    }

    void restartServer()
    {
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
    }

private slots:
    void initTestCase()
    {
        if (!SambaServer::isInstalled())
            QSKIP("smbd is not installed: the SMB tests need a real Samba server");
        QVERIFY(local.isValid());
        restartServer();
    }

    void cleanup()
    {
        SMBFile::setTransferHook(nullptr);
        if (!server.isRunning())
            restartServer();
    }

    void login_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("share");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<bool>("connected");
        QTest::newRow("right password") << QString() << QString() << true << true;
        QTest::newRow("wrong password, no guest fallback") << "wrong" << QString() << true << false;
        QTest::newRow("empty password, no anonymous fallback") << "" << QString() << true << false;
        QTest::newRow("unknown share") << QString() << "nosuchshare" << true << false;
        QTest::newRow("nobody listening") << QString() << QString() << false << false;
        QTest::newRow("share name that would change the URL") << QString() << "share/../x" << true << false;
    }

    void login()
    {
        QFETCH(QString, password);
        QFETCH(QString, share);
        QFETCH(bool, reachable);
        QFETCH(bool, connected);
        SMBConnection c(server.host(), server.user(), password.isNull() ? server.password() : password,
                        share.isEmpty() ? server.share() : share, QString());
        QVERIFY(c.isInitialized());
        QCOMPARE(c.isConnected(), false);
        c.setPort(reachable ? server.port() : quint16(1));
        QSignalSpy ok(&c, &SMBConnection::connected);
        QSignalSpy failed(&c, &SMBConnection::connectionError);
        QSignalSpy info(&c, &SMBConnection::info);
        c.connectShare();
        QCOMPARE(c.isConnected(), connected);
        QCOMPARE(ok.count(), connected ? 1 : 0);
        QCOMPARE(failed.count(), connected ? 0 : 1);
        QCOMPARE(info.count(), 1);
        QVERIFY(info.at(0).at(0).toString().startsWith(connected ? "Connect succesful"
                                                                 : "Connect failed with error: "));
        QCOMPARE(c.maxReadSize() >= 65536, connected);
        if (!connected) {
            QVERIFY(!c.lastError().isEmpty());
            // A failed login is no answer about the files: nothing reads as absent.
            QCOMPARE(SMBFile(&c, "x").presence(), SMBObject::Unknown);
            QCOMPARE(SMBDirectory(&c, "", "").presence(), SMBObject::Unknown);
        }
    }

    void setupReconnects()
    {
        SMBConnection c(server.host(), server.user(), "wrong", server.share(), QString());
        c.setPort(server.port());
        c.connectShare();
        QVERIFY(!c.isConnected());
        c.setup(server.host(), server.user(), server.password(), server.share(), "job");
        QVERIFY(c.isConnected());
        QCOMPARE(c.rootPath(), QString("job/"));
        QSignalSpy info(&c, &SMBConnection::info);
        QSignalSpy down(&c, &SMBConnection::disconnected);
        QSignalSpy up(&c, &SMBConnection::connected);
        c.setup(server.host(), server.user(), server.password(), server.share(), "job/");
        QCOMPARE(info.count(), 2);
        QCOMPARE(info.at(0).at(0).toString(), QString("Disconnect succesful"));
        QCOMPARE(info.at(1).at(0).toString(), QString("Connect succesful"));
        QCOMPARE(down.count(), 1);
        QCOMPARE(up.count(), 1);
        QCOMPARE(c.rootPath(), QString("job/"));
    }

    void namesRoundTrip_data()
    {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("name");
        QTest::newRow("percent") << QString() << "100% sure.txt";
        QTest::newRow("percent that looks encoded") << QString() << "a%2Fb%41.txt";
        QTest::newRow("hash") << QString() << "#tag.txt";
        QTest::newRow("spaces") << QString() << " lead and trail .txt";
        QTest::newRow("non-ASCII") << QString() << "Grüße – ✓ 日本.txt";
        QTest::newRow("root folder with odd names") << "job #1/50% ü"
                                                    << "x#y.txt";
    }

    // SMB servers refuse "?" in names. Sent unencoded it would end the path
    // and start URL options, so "what?.txt" would become "what": the upload
    // must fail and create nothing under another name.
    void questionMarkIsRefusedNotTruncated()
    {
        QScopedPointer<SMBConnection> c(connect());
        QVERIFY(server.makeFolder("qm"));
        const QString source = writeLocal("qm.txt", "q");
        QCOMPARE(SMBFile::upload(c.data(), source, "qm/what?.txt"), int(FileUtils::CopyOpenError));
        QCOMPARE(SMBFile(c.data(), "qm/what").presence(), SMBObject::Absent);
        QVERIFY(QDir(server.sharePath() + "/qm")
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());
    }

    // Every operation addresses exactly the file named, whatever its characters.
    void namesRoundTrip()
    {
        QFETCH(QString, root);
        QFETCH(QString, name);
        QVERIFY(server.makeFolder(root + "/sub #%"));
        QScopedPointer<SMBConnection> c(connect(root));
        QVERIFY(c->isConnected());
        const QString rel = "sub #%/" + name;
        const QString prefix = root.isEmpty() ? QString() : root + "/";
        const QDateTime time = QDateTime::fromSecsSinceEpoch(1500000000);
        const QString source = writeLocal("upload.bin", "payload " + name.toUtf8(), time);

        QString error;
        QVERIFY2(SMBFile::upload(c.data(), source, rel, nullptr, &error) == FileUtils::CopyDone,
                 qPrintable(error));
        QCOMPARE(server.fileData(prefix + rel), QByteArray("payload " + name.toUtf8()));
        QCOMPARE(server.fileTime(prefix + rel), time);

        SMBDirectory dir(c.data(), "sub #%", "");
        QVERIFY(dir.exists());
        bool ok = false;
        const QList<SMBEntry> listed = dir.entryList(SMBDirectory::All, &ok);
        QVERIFY(ok);
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.at(0).name, name);
        QCOMPARE(listed.at(0).path, rel);
        QCOMPARE(listed.at(0).modified, time);

        {
            SMBFile f(c.data(), rel);
            QVERIFY(f.exists());
            QVERIFY(f.rename("renamed " + name));
        }
        QVERIFY(!QFile::exists(server.sharePath() + "/" + prefix + rel));
        const QString renamed = "sub #%/renamed " + name;
        const QString target = local.filePath("down " + name);
        QCOMPARE(SMBFile::download(c.data(), renamed, target), int(FileUtils::CopyDone));
        QCOMPARE(QFileInfo(target).lastModified(), time);
        QVERIFY(SMBFile(c.data(), renamed).remove());
        QCOMPARE(SMBFile(c.data(), renamed).presence(), SMBObject::Absent);
        QVERIFY(SMBDirectory(c.data(), "sub #%", "").removeRecursively());
        QVERIFY(!QFileInfo::exists(server.sharePath() + "/" + prefix + "sub #%"));
    }

    // Names from the share become local paths later: what the path guard
    // refuses is left out, and a listing the library itself finds malformed
    // fails as a whole rather than reading as an emptier folder.
    void unsafeListedNames()
    {
        QVERIFY(server.putFile("C:drive", "x"));
        QVERIFY(server.putFile("slash/a\\b.txt", "x"));
        QScopedPointer<SMBConnection> c(connect());
        bool ok = false;
        QStringList names;
        for (const SMBEntry &e : SMBDirectory(c.data(), "", "").entryList(SMBDirectory::All, &ok))
            names << e.name;
        QVERIFY(ok);
        QVERIFY(names.contains("slash"));
        QVERIFY(!names.contains("C:drive"));
        SMBDirectory slash(c.data(), "slash", "");
        QVERIFY(slash.exists());
        QVERIFY(slash.entryList(SMBDirectory::All, &ok).isEmpty());
        QVERIFY(!ok);
        QVERIFY(!SMBDirIterator(&slash, SMBDirectory::All, true).isComplete());
        QVERIFY(QFile::remove(server.sharePath() + "/C:drive"));
        QVERIFY(QDir(server.sharePath() + "/slash").removeRecursively());
    }

    void readAndWrite()
    {
        QScopedPointer<SMBConnection> c(connect());
        QVERIFY(server.putFile("rw/old.txt", QByteArray(5000, 'x')));
        {
            SMBFile f(c.data(), "rw/old.txt");
            QCOMPARE(f.size(), qint64(5000));
            QVERIFY(f.open(SMBFile::WriteTruncate));
            QCOMPARE(f.write("short"), qint64(5));
            QVERIFY(f.close());
        }
        // Opening for writing empties the file: no stale tail of the longer old copy.
        QCOMPARE(server.fileData("rw/old.txt"), QByteArray("short"));

        const QByteArray big = pattern(3 * 1024 * 1024 + 17);
        QVERIFY(server.putFile("rw/big.bin", big));
        SMBFile f(c.data(), "rw/big.bin");
        QVERIFY(f.open(SMBFile::ReadOnly));
        QCOMPARE(f.read(10), big.left(10));
        QByteArray all = big.left(10);
        while (!f.atEnd()) {
            const QByteArray block = f.read(0);
            QVERIFY(!block.isEmpty());
            QVERIFY(block.size() <= c->maxReadSize());
            all += block;
        }
        QCOMPARE(all, big);
        QVERIFY(f.read(100).isEmpty());
        QVERIFY(!f.hasError());

        SMBFile missing(c.data(), "rw/none");
        QCOMPARE(missing.presence(), SMBObject::Absent);
        QVERIFY(!missing.open(SMBFile::ReadOnly));
    }

    void renameNeverReplaces()
    {
        QScopedPointer<SMBConnection> c(connect());
        QVERIFY(server.putFile("rn/a.txt", "new"));
        QVERIFY(server.putFile("rn/a(conflicted copy).txt", "first conflict"));
        QVERIFY(!SMBFile(c.data(), "rn/a.txt").rename("a(conflicted copy).txt"));
        QCOMPARE(server.fileData("rn/a(conflicted copy).txt"), QByteArray("first conflict"));
        QCOMPARE(server.fileData("rn/a.txt"), QByteArray("new"));
        QVERIFY(SMBFile(c.data(), "rn/a.txt").rename("a.txt"));
        QVERIFY(!SMBFile(c.data(), "rn/a.txt").rename("../escape.txt"));
        QVERIFY(!SMBFile(c.data(), "rn/a.txt").rename("x/y.txt"));
        QVERIFY(SMBFile(c.data(), "rn/a.txt").rename("b.txt"));
        QCOMPARE(server.fileData("rn/b.txt"), QByteArray("new"));
    }

    void modificationTime()
    {
        QScopedPointer<SMBConnection> c(connect("times"));
        QVERIFY(server.putFile("times/f.txt", "x"));
        const QDateTime t = QDateTime::fromSecsSinceEpoch(1234567890, Qt::UTC);
        QVERIFY(SMBFile::setModificationTime(c.data(), "f.txt", t));
        QCOMPARE(server.fileTime("times/f.txt"), t);
        QCOMPARE(SMBFile(c.data(), "f.txt").lastModified(), t);
        // An invalid time would mean "now" to the library: refused, file untouched.
        QVERIFY(!SMBFile::setModificationTime(c.data(), "f.txt", QDateTime()));
        QCOMPARE(server.fileTime("times/f.txt"), t);
        QVERIFY(!SMBFile::setModificationTime(c.data(), "missing.txt", t));
    }

    void folders()
    {
        QScopedPointer<SMBConnection> c(connect());
        SMBDirectory top(c.data(), "", "");
        QVERIFY(top.exists());
        QVERIFY(top.mkPath("tree/b//c"));
        QVERIFY(QFileInfo(server.sharePath() + "/tree/b/c").isDir());
        QVERIFY(top.mkPath("tree/b/c"));
        QVERIFY(!top.mkPath("//"));
        QVERIFY(server.putFile("tree/x.txt", "1"));
        QVERIFY(server.putFile("tree/b/y.txt", "22"));
        QVERIFY(server.putFile("tree/b/c/z.txt", "333"));
        QVERIFY(server.putFile("tree/plain", "file, not folder"));
        QCOMPARE(SMBDirectory(c.data(), "tree/plain", "").presence(), SMBObject::Absent);
        QCOMPARE(SMBDirectory(c.data(), "nothing/below", "").presence(), SMBObject::Absent);
        QCOMPARE(SMBFile(c.data(), "tree/plain/below").presence(), SMBObject::Absent);

        SMBDirectory tree(c.data(), "tree", "");
        QStringList walked;
        for (SMBDirIterator it(&tree, SMBDirectory::All, true); it.hasNext();)
            walked << it.next().path;
        // Per folder its files first, then its folders; a folder before its contents.
        QCOMPARE(walked.size(), 6);
        QVERIFY(walked.indexOf("tree/x.txt") < walked.indexOf("tree/b"));
        QVERIFY(walked.indexOf("tree/plain") < walked.indexOf("tree/b"));
        QVERIFY(walked.indexOf("tree/b") < walked.indexOf("tree/b/y.txt"));
        QVERIFY(walked.indexOf("tree/b/y.txt") < walked.indexOf("tree/b/c"));
        QVERIFY(walked.indexOf("tree/b/c") < walked.indexOf("tree/b/c/z.txt"));
        QStringList files;
        for (SMBDirIterator it(&tree, SMBDirectory::Files, true); it.hasNext();)
            files << it.next().path;
        files.sort();
        QCOMPARE(files, QStringList({"tree/b/c/z.txt", "tree/b/y.txt", "tree/plain", "tree/x.txt"}));
        bool ok = false;
        QCOMPARE(tree.entryList(SMBDirectory::Folders, &ok).size(), 1);
        QVERIFY(ok);

        QVERIFY(tree.removeRecursively());
        QVERIFY(!QFileInfo::exists(server.sharePath() + "/tree"));
        QVERIFY(SMBDirectory(c.data(), "tree", "").removeRecursively());
    }

    // A stopped server is not an empty share: every look-up stays unknown and
    // nothing that depends on it reports success.
    void stoppedServerIsUnknown()
    {
        QVERIFY(server.putFile("keep/file.txt", "data"));
        QScopedPointer<SMBConnection> c(connect());
        QVERIFY(c->isConnected());
        server.stop();
        SMBDirectory dir(c.data(), "keep", "");
        QCOMPARE(dir.presence(), SMBObject::Unknown);
        QVERIFY(!dir.exists());
        QVERIFY(!dir.removeRecursively());
        bool ok = true;
        QVERIFY(dir.entryList(SMBDirectory::All, &ok).isEmpty());
        QVERIFY(!ok);
        QVERIFY(!SMBDirIterator(&dir, SMBDirectory::All, true).isComplete());
        SMBFile f(c.data(), "keep/file.txt");
        QCOMPARE(f.presence(), SMBObject::Unknown);
        QVERIFY(!f.lastModified().isValid());
        QVERIFY(!f.remove());
        QVERIFY(!SMBDirectory(c.data(), "", "").mkPath("new"));
        QCOMPARE(SMBFile::upload(c.data(), writeLocal("u.txt", "u"), "keep/u.txt"),
                 int(FileUtils::CopyOpenError));
        QCOMPARE(SMBFile::download(c.data(), "keep/file.txt", local.filePath("d.txt")),
                 int(FileUtils::CopySourceError));
        QVERIFY(!QFile::exists(local.filePath("d.txt")));
        restartServer();
        QCOMPARE(server.fileData("keep/file.txt"), QByteArray("data"));
    }

    void uploadReplacesOnlyWhenComplete_data()
    {
        QTest::addColumn<bool>("abort");
        QTest::addColumn<int>("expected");
        QTest::newRow("aborted after the first block") << true << int(FileUtils::CopyAborted);
        QTest::newRow("server stopped after the first block") << false << int(FileUtils::CopyWriteError);
    }

    void uploadReplacesOnlyWhenComplete()
    {
        QFETCH(bool, abort);
        QFETCH(int, expected);
        const QDateTime old = QDateTime::fromSecsSinceEpoch(1400000000);
        QVERIFY(server.putFile("up/target.bin", "the good old copy", old));
        QScopedPointer<SMBConnection> c(connect());
        const QString source = writeLocal("big.bin", pattern(4 * 1024 * 1024));
        std::atomic<bool> abortFlag{false};
        SMBFile::setTransferHook([&](qint64) {
            if (abort)
                abortFlag = true;
            else if (server.isRunning())
                server.stop();
        });
        const int result = SMBFile::upload(c.data(), source, "up/target.bin", &abortFlag);
        QCOMPARE(result, expected);
        QCOMPARE(server.fileData("up/target.bin"), QByteArray("the good old copy"));
        QCOMPARE(server.fileTime("up/target.bin"), old);
        if (abort)
            QVERIFY(leftoversBelow(server.sharePath() + "/up").isEmpty());

        SMBFile::setTransferHook(nullptr);
        if (!server.isRunning())
            restartServer();
        QScopedPointer<SMBConnection> again(connect());
        QCOMPARE(SMBFile::upload(again.data(), source, "up/target.bin"), int(FileUtils::CopyDone));
        QCOMPARE(server.fileData("up/target.bin"), pattern(4 * 1024 * 1024));
        QCOMPARE(server.fileTime("up/target.bin").toSecsSinceEpoch(),
                 QFileInfo(source).lastModified().toSecsSinceEpoch());
    }

    void downloadKeepsOriginalOnFailure_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("expected");
        QTest::newRow("aborted after the first block") << "abort" << int(FileUtils::CopyAborted);
        QTest::newRow("server stopped after the first block") << "stop" << int(FileUtils::CopyReadError);
        QTest::newRow("share file cut short: a read comes back empty")
            << "truncate" << int(FileUtils::CopyReadError);
    }

    void downloadKeepsOriginalOnFailure()
    {
        QFETCH(QString, fault);
        QFETCH(int, expected);
        const QDateTime shareTime = QDateTime::fromSecsSinceEpoch(1600000000);
        QVERIFY(server.putFile("down/big.bin", pattern(4 * 1024 * 1024), shareTime));
        QScopedPointer<SMBConnection> c(connect());
        QVERIFY(QDir(local.path()).mkpath("down"));
        const QString target = local.filePath("down/big.bin");
        const QDateTime localTime = QDateTime::fromSecsSinceEpoch(1300000000);
        QVERIFY(!writeLocal("down/big.bin", "local original", localTime).isEmpty());
        std::atomic<bool> abortFlag{false};
        SMBFile::setTransferHook([&](qint64) {
            if (fault == "abort")
                abortFlag = true;
            else if (fault == "stop" && server.isRunning())
                server.stop();
            else if (fault == "truncate")
                QFile::resize(server.sharePath() + "/down/big.bin", 1);
        });
        QCOMPARE(SMBFile::download(c.data(), "down/big.bin", target, &abortFlag), expected);
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("local original"));
        QCOMPARE(QFileInfo(target).lastModified(), localTime);
        QVERIFY(leftoversBelow(local.filePath("down")).isEmpty());

        SMBFile::setTransferHook(nullptr);
        if (!server.isRunning())
            restartServer();
        QVERIFY(server.putFile("down/big.bin", pattern(4 * 1024 * 1024), shareTime));
        QScopedPointer<SMBConnection> again(connect());
        QCOMPARE(SMBFile::download(again.data(), "down/big.bin", target), int(FileUtils::CopyDone));
        QCOMPARE(QFileInfo(target).size(), qint64(4 * 1024 * 1024));
        QCOMPARE(QFileInfo(target).lastModified(), shareTime);
    }

    // Writing to a session the server dropped must fail the upload, on any
    // thread, never end the process with SIGPIPE.
    void uploadOnJobThreadSurvivesDroppedSession()
    {
        QScopedPointer<SMBConnection> c(connect());
        const QString source = writeLocal("sigpipe.bin", pattern(8 * 1024 * 1024));
        SMBFile::setTransferHook([&](qint64) { server.kill(); });
        int result = -1;
        QThread *job = QThread::create([&] {
            // As a job thread made before the library's first use: SIGPIPE not blocked.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
            result = SMBFile::upload(c.data(), source, "sigpipe.bin");
        });
        job->start();
        QVERIFY(job->wait(60000));
        delete job;
        QCOMPARE(result, int(FileUtils::CopyWriteError));
        server.stop();
    }

    void emptyFileTransfers()
    {
        QScopedPointer<SMBConnection> c(connect());
        QCOMPARE(SMBFile::upload(c.data(), writeLocal("empty", QByteArray()), "empty.txt"),
                 int(FileUtils::CopyDone));
        QVERIFY(QFileInfo::exists(server.sharePath() + "/empty.txt"));
        QCOMPARE(QFileInfo(server.sharePath() + "/empty.txt").size(), qint64(0));
        QCOMPARE(SMBFile::download(c.data(), "empty.txt", local.filePath("empty back")),
                 int(FileUtils::CopyDone));
        QCOMPARE(QFileInfo(local.filePath("empty back")).size(), qint64(0));
    }

    // libsmbclient keeps process-wide state; two jobs on their own threads must
    // still each get their own files right.
    void twoThreadsAtOnce()
    {
        std::atomic<int> failures{0};
        auto work = [&](int id) {
            SMBConnection c(server.host(), server.user(), server.password(), server.share(),
                            QStringLiteral("thread%1").arg(id));
            c.setPort(server.port());
            if (!SMBDirectory(&c, "", "").exists())
                ++failures;
            for (int i = 0; i < 15; ++i) {
                const QByteArray data = pattern(70000 + id * 1000 + i);
                const QString name = QStringLiteral("f%1.bin").arg(i);
                const QString source = local.filePath(QStringLiteral("t%1-%2").arg(id).arg(i));
                QFile out(source);
                if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size()) {
                    ++failures;
                    continue;
                }
                out.close();
                if (SMBFile::upload(&c, source, name) != FileUtils::CopyDone)
                    ++failures;
                const QString back = source + ".back";
                if (SMBFile::download(&c, name, back) != FileUtils::CopyDone)
                    ++failures;
                QFile in(back);
                if (!in.open(QIODevice::ReadOnly) || in.readAll() != data)
                    ++failures;
                bool ok = false;
                if (SMBDirectory(&c, "", "").entryList(SMBDirectory::Files, &ok).size() != i + 1 || !ok)
                    ++failures;
            }
        };
        QVERIFY(server.makeFolder("thread1"));
        QVERIFY(server.makeFolder("thread2"));
        QThread *a = QThread::create(work, 1);
        QThread *b = QThread::create(work, 2);
        a->start();
        b->start();
        QVERIFY(a->wait(120000));
        QVERIFY(b->wait(120000));
        delete a;
        delete b;
        QCOMPARE(failures.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSmbClient)
#include "tst_smbclient.moc"
