// The SMB session, folder and file objects against a real Samba server on
// loopback: logins, names that need encoding, reads and writes, whole-file
// transfers that fail cleanly, look-ups that must not turn a failure into
// "missing", and two threads using SMB at once.

#include "core/TempNames.h"
#include "remote/smb/SMBConnection.h"
#include "remote/smb/SMBDirIterator.h"
#include "remote/smb/SMBDirectory.h"
#include "remote/smb/SMBFile.h"
#include "remote/smb/SmbClient.h"
#include "remote/smb/SmbTestKnobs.h"
#include "support/LoadedMachine.h"
#include "support/ResultNames.h"
#include "support/SambaServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

Q_DECLARE_METATYPE(SMBConnection::Failure)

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
        smbTestKnobs().afterTransferBlock = nullptr;
        smbTestKnobs().listingHook.set(nullptr);
        smbTestKnobs().defaultTimeoutMs.store(0);
        if (!server.isRunning())
            restartServer();
    }

    void login_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("share");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<SMBConnection::Failure>("failure");
        QTest::addColumn<QString>("named"); // what the page's sentence names
        using F = SMBConnection::Failure;
        QTest::newRow("right password")
            << QString() << QString() << QString() << true << true << F::None << "";
        QTest::newRow("wrong password, no guest fallback")
            << "wrong" << QString() << QString() << true << false << F::SignInRefused << "sign-in";
        QTest::newRow("empty password, no anonymous fallback")
            << "" << QString() << QString() << true << false << F::SignInRefused << "sign-in";
        QTest::newRow("unknown share")
            << QString() << "nosuchshare" << QString() << true << false << F::ShareMissing << "nosuchshare";
        QTest::newRow("nobody listening")
            << QString() << QString() << QString() << false << false << F::Unreachable << "cannot be reached";
        QTest::newRow("unknown host") << QString() << QString() << "nosuchhost.invalid" << true << false
                                      << F::Unreachable << "nosuchhost.invalid";
        QTest::newRow("share name that would change the URL")
            << QString() << "share/../x" << QString() << true << false << F::Other << "share/../x";
    }

    void login()
    {
        QFETCH(QString, password);
        QFETCH(QString, share);
        QFETCH(QString, host);
        QFETCH(bool, reachable);
        QFETCH(bool, connected);
        QFETCH(SMBConnection::Failure, failure);
        QFETCH(QString, named);
        SMBConnection c(host.isEmpty() ? server.host() : host, server.user(),
                        password.isNull() ? server.password() : password,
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
        QCOMPARE(c.lastFailure(), failure);
        QCOMPARE(c.failureText().isEmpty(), connected);
        QVERIFY2(c.failureText().contains(named), qPrintable(c.failureText()));
        if (!connected) {
            QVERIFY(!c.lastError().isEmpty());
            // A failed login is no answer about the files: nothing reads as absent.
            QCOMPARE(SMBFile(&c, "x").presence(), Presence::CannotTell);
            QCOMPARE(SMBDirectory(&c, "", "").presence(), Presence::CannotTell);
        }
    }

    // A server that answers a wrong password with a guest session: the login
    // fails instead of passing for the user's (the client requires signing,
    // which a guest session cannot give), and nothing is read or written.
    void guestSessionIsRefused()
    {
        SambaServer guest(SambaServer::GuestOnBadPassword);
        QString error;
        QVERIFY2(guest.start(&error), qPrintable(error));
        QVERIFY(guest.putFile("present.txt", "p"));
        const QString source = writeLocal("guest.txt", "g");
        for (const bool right : {false, true}) {
            SMBConnection c(guest.host(), guest.user(), right ? guest.password() : QStringLiteral("wrong"),
                            guest.share(), QString());
            c.setPort(guest.port());
            c.connectShare();
            QCOMPARE(c.isConnected(), right);
            QCOMPARE(c.lastFailure(),
                     right ? SMBConnection::Failure::None : SMBConnection::Failure::SignInRefused);
            QCOMPARE(SMBFile(&c, "present.txt").presence(), right ? Presence::Present : Presence::CannotTell);
            QCOMPARE(SMBFile::upload(&c, source, "up.txt"),
                     int(right ? FileUtils::CopyDone : FileUtils::CopyOpenError));
            QCOMPARE(QFile::exists(guest.sharePath() + "/up.txt"), right);
        }
    }

    // A server that left the network answers no connect: the job that asks
    // for it waits only the probe's few seconds, and another job's SMB work
    // goes on meanwhile instead of waiting behind it for the library.
    void silentServerStallsOnlyItsOwnJob()
    {
        // A listener whose backlog is full drops further connects unanswered.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&address), length) == 0);
        QVERIFY(::listen(listener, 0) == 0);
        QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0);
        QList<int> fillers;
        for (int i = 0; i < 3; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            // A connection not yet taken answers "in progress"; it fills the backlog all the same.
            (void)::connect(filler, reinterpret_cast<sockaddr *>(&address), length);
            fillers << filler;
        }
        QTest::qWait(200);
        const quint16 silentPort = ntohs(address.sin_port);

        std::atomic<bool> silentDone{false};
        bool silentConnected = true;
        qint64 silentMs = 0;
        QThread *silentJob = QThread::create([&] {
            QElapsedTimer clock;
            clock.start();
            SMBConnection c(server.host(), server.user(), server.password(), server.share(), QString());
            c.setPort(silentPort);
            c.connectShare();
            silentConnected = c.isConnected();
            silentMs = clock.elapsed();
            silentDone = true;
        });
        silentJob->start();
        QTest::qWait(300);
        QScopedPointer<SMBConnection> c(connect());
        QCOMPARE(SMBFile::upload(c.data(), writeLocal("meanwhile.txt", "m"), "meanwhile.txt"),
                 int(FileUtils::CopyDone));
        const bool otherJobWaited = silentDone;
        QVERIFY(silentJob->wait(60000));
        delete silentJob;
        for (const int fd : qAsConst(fillers))
            ::close(fd);
        ::close(listener);
        QVERIFY(!otherJobWaited);
        QVERIFY(!silentConnected);
        QVERIFY2(silentMs < SmbClient::DefaultTimeoutMs - 5000, qPrintable(QString::number(silentMs)));
    }

    // A server that was stopped (it still completes TCP handshakes) holds
    // only the job that talks to it: another job's upload to a second server
    // ends while a transfer or a session setup to the first still waits; and
    // once a request to the stopped server has timed out, a new session to
    // it fails at once.
    void stalledServerHoldsOnlyItsOwnJob_data()
    {
        QTest::addColumn<bool>("midTransfer");
        QTest::newRow("stopped before connecting") << false;
        QTest::newRow("stopped in mid-transfer") << true;
    }
    void stalledServerHoldsOnlyItsOwnJob()
    {
        QFETCH(bool, midTransfer);
        SambaServer stalled;
        QString error;
        QVERIFY2(stalled.start(&error), qPrintable(error));
        // The stopped server's requests time out after a short wait, so the
        // test need not sit out the real one for each of the stalled job's
        // calls; the other job keeps the time a loaded machine takes to
        // answer, so only a wait behind the stopped server can fail it.
        const int stalledTimeoutMs = timeOutOfALoadedMachine(6000);
        smbTestKnobs().defaultTimeoutMs.store(stalledTimeoutMs);
        const QString big = writeLocal("big.bin", pattern(16 << 20));
        const QString small = writeLocal("small.txt", "hello");
        std::atomic<bool> frozen{false};
        if (midTransfer) {
            smbTestKnobs().afterTransferBlock = [&](qint64 bytes) {
                if (bytes >= (2 << 20) && !frozen.exchange(true))
                    stalled.freeze(true);
            };
        } else {
            stalled.freeze(true);
            frozen = true;
        }
        std::atomic<bool> stalledDone{false};
        int stalledResult = -1;
        QThread *stalledJob = QThread::create([&] {
            SMBConnection c(stalled.host(), stalled.user(), stalled.password(), stalled.share(), QString());
            c.setPort(stalled.port());
            stalledResult = SMBFile::upload(&c, big, "big.bin");
            stalledDone = true;
        });
        stalledJob->start();
        QTRY_VERIFY_WITH_TIMEOUT(frozen, 20000);
        // The stalled job's contexts are made once it waits on the server.
        QTRY_VERIFY_WITH_TIMEOUT(stalled.clientConnections() > 0, 20000);
        QTest::qWait(500);
        giveServersTheTimeOfALoadedMachine();
        QElapsedTimer meanwhileClock;
        meanwhileClock.start();
        QScopedPointer<SMBConnection> c(connect());
        // A new name for each row: an upload never replaces what it did not scan.
        const QString meanwhile =
            midTransfer ? QStringLiteral("stalled, mid.txt") : QStringLiteral("stalled, before.txt");
        QCOMPARE(SMBFile::upload(c.data(), small, meanwhile), int(FileUtils::CopyDone));
        const qint64 meanwhileMs = meanwhileClock.elapsed();
        QCOMPARE(server.fileData(meanwhile), QByteArray("hello"));
        const bool otherJobWaited = stalledDone;
        QVERIFY(stalledJob->wait(180000));
        delete stalledJob;
        smbTestKnobs().afterTransferBlock = nullptr;
        // Neither a stalled transfer nor a setup that waits for the stopped
        // server's negotiate holds anything the other job needs: its setup
        // and upload end before the stopped server's time-out, which a job
        // held behind it would have had to wait for.
        QVERIFY(!otherJobWaited);
        QVERIFY2(meanwhileMs < stalledTimeoutMs - 1000, qPrintable(QString::number(meanwhileMs)));
        QVERIFY(stalledResult != FileUtils::CopyDone);

        SMBConnection again(stalled.host(), stalled.user(), stalled.password(), stalled.share(), QString());
        again.setPort(stalled.port());
        QElapsedTimer clock;
        clock.start();
        QVERIFY(SMBFile::upload(&again, small, "later.txt") != FileUtils::CopyDone);
        QVERIFY2(clock.elapsed() < SmbClient::DefaultTimeoutMs / 2,
                 qPrintable(QString::number(clock.elapsed())));
        stalled.freeze(false);
    }

    // Sessions that several jobs (or the copy workers of one) set up at the
    // same moment all come up, and never two at once, however long one of
    // them takes: in the first round the server answers nothing for three
    // seconds while the others queue behind the first setup (on a loaded
    // machine a setup takes that long), in the others they all start at once.
    void sessionsSetUpTogether()
    {
        const QString small = writeLocal("together.txt", "together");
        for (int round = 0; round < 4; ++round) {
            const bool slowServer = round == 0;
            std::atomic<int> failures{0};
            std::atomic<int> started{0};
            smbTestKnobs().resetMostSetupsAtOnce();
            if (slowServer)
                server.freeze(true);
            QList<QThread *> jobs;
            for (int i = 0; i < 8; ++i) {
                jobs << QThread::create([&, round, i] {
                    SMBConnection c(server.host(), server.user(), server.password(), server.share(),
                                    QString());
                    c.setPort(server.port());
                    const QString name = QStringLiteral("together-%1-%2.txt").arg(round).arg(i);
                    ++started;
                    if (SMBFile::upload(&c, small, name) != FileUtils::CopyDone)
                        ++failures;
                });
            }
            for (QThread *job : qAsConst(jobs))
                job->start();
            if (slowServer) {
                QTRY_COMPARE(started.load(), 8);
                QTest::qWait(3000);
                server.freeze(false);
            }
            for (QThread *job : qAsConst(jobs)) {
                QVERIFY(job->wait(120000));
                delete job;
            }
            QCOMPARE(failures.load(), 0);
            QCOMPARE(smbTestKnobs().mostSetupsAtOnce.load(), 1);
        }
    }

    // Sessions the server dropped (it restarted; a computer woke up) are set
    // up again inside the library by the next call of each context: those
    // setups take turns as first ones do. The server is stopped while they
    // start: each context then waits for the answer to its negotiate on a
    // connection of its own, holding no turn, and once the server goes on
    // every setup has had its turn, never two at once.
    void droppedSessionsSetUpAgainInTurn()
    {
        const QByteArray url = SmbClient::url(server.host(), server.share(), QString());
        std::vector<std::unique_ptr<SmbContext>> contexts;
        for (int i = 0; i < 6; ++i) {
            contexts.emplace_back(new SmbContext(server.user(), server.password(), server.port(), 30000));
            struct stat st;
            QVERIFY2(contexts.back()->stat(url, &st), qPrintable(contexts.back()->errorString()));
        }
        server.stop();
        restartServer();
        server.freeze(true);
        smbTestKnobs().resetMostSetupsAtOnce();
        const int grantedBefore = smbTestKnobs().setupsGranted.load();
        std::atomic<int> failures{0};
        QList<QThread *> jobs;
        for (auto &context : contexts) {
            SmbContext *c = context.get();
            jobs << QThread::create([&failures, c, url] {
                struct stat st;
                if (!c->stat(url, &st))
                    ++failures;
            });
            jobs.last()->start();
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.clientConnections(), int(contexts.size()), 20000);
        QThread::msleep(500);
        QCOMPARE(smbTestKnobs().setupsGranted.load(), grantedBefore);
        server.freeze(false);
        for (QThread *job : qAsConst(jobs)) {
            QVERIFY(job->wait(120000));
            delete job;
        }
        QCOMPARE(failures.load(), 0);
        QCOMPARE(smbTestKnobs().setupsGranted.load() - grantedBefore, int(contexts.size()));
        QCOMPARE(smbTestKnobs().mostSetupsAtOnce.load(), 1);
    }

    // Idle sessions are handed out again without a request of their own; one
    // the server dropped (it restarted) is noticed by the first operation,
    // which goes on over a new session.
    void droppedIdleSessionIsReplaced()
    {
        QScopedPointer<SMBConnection> c(connect("pool"));
        QVERIFY(server.makeFolder("pool"));
        const QString source = writeLocal("pooled.txt", "pooled");
        QCOMPARE(SMBFile::upload(c.data(), source, "one.txt"), int(FileUtils::CopyDone));
        server.stop();
        restartServer();
        QCOMPARE(SMBFile::upload(c.data(), source, "two.txt"), int(FileUtils::CopyDone));
        server.stop();
        restartServer();
        QCOMPARE(SMBFile(c.data(), "two.txt").presence(), Presence::Present);
        // One connection a further operation, each with an idle session that
        // the next restart drops.
        QScopedPointer<SMBConnection> touch(connect("pool"));
        QScopedPointer<SMBConnection> look(connect("pool"));
        QScopedPointer<SMBConnection> remove(connect("pool"));
        for (SMBConnection *other : {touch.data(), look.data(), remove.data()})
            QCOMPARE(SMBFile(other, "two.txt").presence(), Presence::Present);
        server.stop();
        restartServer();
        bool ok = false;
        QCOMPARE(SMBDirectory(c.data(), "", "").entryList(SMBDirectory::Files, &ok).size(), 2);
        QVERIFY(ok);
        const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1500000000);
        QVERIFY(SMBFile::setModificationTime(touch.data(), "two.txt", stamp));
        QCOMPARE(server.fileTime("pool/two.txt"), stamp);
        SMBEntry entry;
        QCOMPARE(SMBDirectory::lookUpPath(look.data(), "two.txt", &entry, nullptr), Presence::Present);
        const SMBFile::Scanned scanned{true, 6, stamp.toSecsSinceEpoch()};
        QCOMPARE(SMBFile::removeIfAsScanned(remove.data(), "two.txt", scanned), int(FileUtils::CopyDone));
        QVERIFY(!QFile::exists(server.sharePath() + "/pool/two.txt"));
    }

    // A listed entry without a name would be the listed folder itself, which
    // a walk would then list again and again: it is left out.
    void emptyListedNameIsRefused()
    {
        QVERIFY(server.putFile("noname/f.txt", "f"));
        QVERIFY(server.makeFolder("noname/sub"));
        QScopedPointer<SMBConnection> c(connect());
        int injected = 0;
        smbTestKnobs().listingHook.set([&injected](const QByteArray &, QList<SmbDirEntry> *entries) {
            if (injected++ >= 3)
                return;
            SmbDirEntry nameless;
            nameless.isDirectory = true;
            entries->append(nameless);
        });
        SMBDirectory dir(c.data(), "noname", "");
        QStringList walked;
        for (SMBDirIterator it(&dir, SMBDirectory::All, true); it.hasNext();)
            walked << it.next().path;
        smbTestKnobs().listingHook.set(nullptr);
        walked.sort();
        QCOMPARE(walked, QStringList({"noname/f.txt", "noname/sub"}));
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

    void questionMarkIsRefusedNotTruncated_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("truncated"); // what a careless URL would have made of it
        QTest::newRow("question mark") << "what?.txt"
                                       << "what";
        QTest::newRow("stream separator") << "what:x.txt"
                                          << "what";
        QTest::newRow("pipe") << "what|x.txt"
                              << "what";
        QTest::newRow("star") << "what*.txt"
                              << "what";
    }

    // SMB servers refuse "?" in names. Sent unencoded it would end the path
    // and start URL options, so "what?.txt" would become "what"; a ":" names a
    // stream of "what". The upload must fail, say that the share refuses the
    // name (the page shows it), and create nothing under another name.
    void questionMarkIsRefusedNotTruncated()
    {
        QFETCH(QString, name);
        QFETCH(QString, truncated);
        QScopedPointer<SMBConnection> c(connect());
        QVERIFY(server.makeFolder("qm"));
        QVERIFY(server.putFile("qm/what", "kept"));
        const QString source = writeLocal("qm.txt", "q");
        QString error;
        QCOMPARE(SMBFile::upload(c.data(), source, "qm/" + name, nullptr, &error),
                 int(FileUtils::CopyOpenError));
        QVERIFY2(error.contains("refuses the name") && error.contains(name), qPrintable(error));
        QCOMPARE(SMBFile(c.data(), "qm/" + truncated + ".txt").presence(), Presence::Absent);
        QCOMPARE(server.fileData("qm/what"), QByteArray("kept"));
        QCOMPARE(QDir(server.sharePath() + "/qm")
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList({"what"}));
        QVERIFY(QFile::remove(server.sharePath() + "/qm/what"));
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
        QCOMPARE(SMBFile(c.data(), renamed).presence(), Presence::Absent);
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
        QCOMPARE(missing.presence(), Presence::Absent);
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
        // A new case of the same name is the entry itself on this share;
        // another entry of that name whatever its case is still kept.
        QVERIFY(SMBFile(c.data(), "rn/b.txt").rename("B.txt"));
        QCOMPARE(QDir(server.sharePath() + "/rn").entryList(QDir::Files, QDir::Name),
                 QStringList({"B.txt", "a(conflicted copy).txt"}));
        QVERIFY(server.putFile("rn/Other.txt", "other"));
        QVERIFY(server.putFile("rn/other.txt", "another"));
        QVERIFY(!SMBFile(c.data(), "rn/Other.txt").rename("OTHER.txt"));
        QCOMPARE(server.fileData("rn/other.txt"), QByteArray("another"));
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
        QCOMPARE(SMBDirectory(c.data(), "tree/plain", "").presence(), Presence::Absent);
        QCOMPARE(SMBDirectory(c.data(), "nothing/below", "").presence(), Presence::Absent);
        QCOMPARE(SMBFile(c.data(), "tree/plain/below").presence(), Presence::Absent);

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
        QCOMPARE(dir.presence(), Presence::CannotTell);
        QVERIFY(!dir.exists());
        QVERIFY(!dir.removeRecursively());
        bool ok = true;
        QVERIFY(dir.entryList(SMBDirectory::All, &ok).isEmpty());
        QVERIFY(!ok);
        QVERIFY(!SMBDirIterator(&dir, SMBDirectory::All, true).isComplete());
        SMBFile f(c.data(), "keep/file.txt");
        QCOMPARE(f.presence(), Presence::CannotTell);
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

    // A replace or a removal takes only the version its scan recorded; what
    // stands there otherwise (another version, a file the scan did not see)
    // stays, and nothing is left under a temporary or aside name.
    void writesTakeOnlyTheScannedVersion_data()
    {
        QTest::addColumn<bool>("remove");
        QTest::addColumn<bool>("present");
        QTest::addColumn<qint64>("sizeOff");
        QTest::addColumn<qint64>("timeOff");
        QTest::addColumn<bool>("taken");
        QTest::newRow("replace the scanned version") << false << true << qint64(0) << qint64(0) << true;
        QTest::newRow("replace, other size") << false << true << qint64(1) << qint64(0) << false;
        QTest::newRow("replace, other second") << false << true << qint64(0) << qint64(1) << false;
        QTest::newRow("replace a file the scan did not see")
            << false << false << qint64(0) << qint64(0) << false;
        QTest::newRow("remove the scanned version") << true << true << qint64(0) << qint64(0) << true;
        QTest::newRow("remove, other second") << true << true << qint64(0) << qint64(-1) << false;
        QTest::newRow("remove a file the scan did not see")
            << true << false << qint64(0) << qint64(0) << false;
    }

    void writesTakeOnlyTheScannedVersion()
    {
        QFETCH(bool, remove);
        QFETCH(bool, present);
        QFETCH(qint64, sizeOff);
        QFETCH(qint64, timeOff);
        QFETCH(bool, taken);
        const QDateTime old = QDateTime::fromSecsSinceEpoch(1400000000);
        const QString path = QStringLiteral("scanned/%1.txt").arg(QTest::currentDataTag());
        QVERIFY(server.putFile(path, "old", old));
        QScopedPointer<SMBConnection> c(connect());
        const SMBFile::Scanned scanned{present, 3 + sizeOff, old.toSecsSinceEpoch() + timeOff};
        QString why;
        const int result = remove ? SMBFile::removeIfAsScanned(c.data(), path, scanned, &why)
                                  : SMBFile::upload(c.data(), writeLocal("new.txt", "new"), path, nullptr,
                                                    &why, nullptr, scanned);
        QCOMPARE(result, int(taken ? FileUtils::CopyDone : FileUtils::CopyOpenError));
        if (!taken) {
            QVERIFY(!why.isEmpty());
            QCOMPARE(server.fileData(path), QByteArray("old"));
            QCOMPARE(server.fileTime(path), old);
        } else if (remove) {
            QVERIFY(!QFile::exists(server.sharePath() + "/" + path));
        } else {
            QCOMPARE(server.fileData(path), QByteArray("new"));
        }
        QCOMPARE(
            QDir(server.sharePath() + "/scanned").entryList({".~tandrel*"}, QDir::AllEntries | QDir::Hidden),
            QStringList());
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
        smbTestKnobs().afterTransferBlock = [&](qint64) {
            if (abort)
                abortFlag = true;
            else if (server.isRunning())
                server.stop();
        };
        const int result = SMBFile::upload(c.data(), source, "up/target.bin", &abortFlag);
        QCOMPARE(result, expected);
        QCOMPARE(server.fileData("up/target.bin"), QByteArray("the good old copy"));
        QCOMPARE(server.fileTime("up/target.bin"), old);
        if (abort)
            QVERIFY(leftoversBelow(server.sharePath() + "/up").isEmpty());

        smbTestKnobs().afterTransferBlock = nullptr;
        if (!server.isRunning())
            restartServer();
        QScopedPointer<SMBConnection> again(connect());
        const SMBFile::Scanned scanned{true, qint64(qstrlen("the good old copy")), old.toSecsSinceEpoch()};
        QCOMPARE(SMBFile::upload(again.data(), source, "up/target.bin", nullptr, nullptr, nullptr, scanned),
                 int(FileUtils::CopyDone));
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
        smbTestKnobs().afterTransferBlock = [&](qint64) {
            if (fault == "abort")
                abortFlag = true;
            else if (fault == "stop" && server.isRunning())
                server.stop();
            else if (fault == "truncate")
                QFile::resize(server.sharePath() + "/down/big.bin", 1);
        };
        QCOMPARE(SMBFile::download(c.data(), "down/big.bin", target, &abortFlag), expected);
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("local original"));
        QCOMPARE(QFileInfo(target).lastModified(), localTime);
        QVERIFY(leftoversBelow(local.filePath("down")).isEmpty());

        smbTestKnobs().afterTransferBlock = nullptr;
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
        smbTestKnobs().afterTransferBlock = [&](qint64) { server.kill(); };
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
