// libsmbclient is opened only when the first SMB context is made: a process
// that never uses SMB does not load it, and one that cannot load it gets a
// connection that fails with the reason, never a crash and never a file
// taken for missing. Its own process, since a library once loaded stays.

#include "remote/smb/SMBConnection.h"
#include "remote/smb/SMBDirectory.h"
#include "remote/smb/SMBFile.h"
#include "remote/smb/SmbClient.h"
#include "remote/smb/SmbTestKnobs.h"
#include "support/ResultNames.h"

#include <QFile>
#include <QSignalSpy>
#include <QtTest>

Q_DECLARE_METATYPE(SMBConnection::Failure)

namespace {

bool libraryMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libsmbclient");
}

} // namespace

class TestSmbLibrary : public QObject
{
    Q_OBJECT

private slots:
    void notLoadedBeforeItIsUsed()
    {
#ifdef TANDREL_SMBCLIENT_LINKED
        QSKIP("the instrumented build links libsmbclient");
#endif
        QVERIFY(!libraryMapped());
    }

    void aLibraryThatCannotBeLoadedFailsTheConnection_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << QByteArray("libtandrel-no-such-library.so.0")
                                 << QStringLiteral("libtandrel-no-such-library.so.0");
        // A library that loads but is not libsmbclient lacks its entry points.
        QTest::newRow("no entry points") << QByteArray("libz.so.1") << QStringLiteral("smbc_new_context");
    }

    void aLibraryThatCannotBeLoadedFailsTheConnection()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, reason);
        smbTestKnobs().libraryFile.set(file);
        const QString prefix = QStringLiteral("libsmbclient could not be loaded: ");

        SmbContext context(QStringLiteral("user"), QStringLiteral("password"), SmbClient::DefaultPort);
        QVERIFY(!context.isValid());
        QVERIFY2(context.errorString().startsWith(prefix) && context.errorString().contains(reason),
                 qPrintable(context.errorString()));

        SMBConnection c(QStringLiteral("127.0.0.1"), QStringLiteral("user"), QStringLiteral("password"),
                        QStringLiteral("share"), QString());
        QSignalSpy failed(&c, &SMBConnection::connectionError);
        c.connectShare();
        QVERIFY(!c.isConnected());
        QCOMPARE(failed.count(), 1);
        QVERIFY2(c.lastError().startsWith(prefix), qPrintable(c.lastError()));
        QCOMPARE(c.lastFailure(), SMBConnection::Failure::Other);
        QVERIFY2(c.failureText().contains(prefix), qPrintable(c.failureText()));
        // Nothing read means nothing known, not "missing".
        QCOMPARE(SMBFile(&c, QStringLiteral("x")).presence(), Presence::CannotTell);
        QCOMPARE(SMBDirectory(&c, QString(), QString()).presence(), Presence::CannotTell);
#ifndef TANDREL_SMBCLIENT_LINKED
        QVERIFY(!libraryMapped());
#endif
    }

    // A failed load is not kept: the library is taken once it can be loaded.
    void theLibraryLoadsOnTheFirstContext()
    {
        smbTestKnobs().libraryFile.set("libsmbclient.so.0");
        SmbContext context(QStringLiteral("user"), QStringLiteral("password"), SmbClient::DefaultPort);
        QVERIFY2(context.isValid(), qPrintable(context.errorString()));
        QVERIFY(libraryMapped());
    }
};

QTEST_GUILESS_MAIN(TestSmbLibrary)
#include "tst_smblibrary.moc"
