// Protected option maps and system identity: a block opens only intact and
// only with the key of the user who made it, a failed open never empties the
// caller's map, the key file is never replaced, and the identity functions
// give the forms that conflict names and job ids rely on.

#include "core/DataStream.h"
#include "core/ProtectedStorage.h"
#include "core/SystemIdentity.h"
#include "platform/DataProtection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using OptionMap = QMap<int, QVariant>;

namespace {

// Seals option maps into blocks and opens them again, through ProtectedStorage for maps and
// DataProtection for the raw bytes beneath, and checks the identity functions on the side. The
// tests share one temporary folder; before each run init points XDG_CONFIG_HOME at a fresh path
// below it, and the key file follows that variable, so changing it means changing the user. Tests
// of a failed open start from a sentinel map and expect it back untouched. The host name and HOME
// tests alter process or thread state, so they work in a namespace of their own or put the old
// value back.
OptionMap sampleOptions()
{
    OptionMap options;
    options.insert(5, QStringLiteral("fileserver"));
    options.insert(7, QStringLiteral("alice"));
    options.insert(8, QStringLiteral("s3cret pässword"));
    options.insert(10, true);
    return options;
}

// Key 1 is not among the sample options, so a map that was emptied, replaced or partly filled by a
// failed open can't compare equal to this one.
OptionMap sentinel()
{
    return OptionMap{{1, QStringLiteral("left alone")}};
}

// The mask keeps the set-id and sticky bits beside the permissions, so a comparison with 0600 also
// demands that those are clear. A path that can't be examined gives -1, which equals no mode.
int fileMode(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestProtectedStorage : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void roundTrip_data();
    void roundTrip();
    void plainContentIsTheStreamedMap();
    void protectsDifferentlyEachTime();
    void damagedBlockLeavesMapAlone_data();
    void damagedBlockLeavesMapAlone();
    void authenticContentThatDoesNotStream();
    void otherUsersKeyDoesNotOpen();
    void keyFileIsPrivateAndKept();
    void firstKeyIsSharedByRacingCallers();
    void malformedKeyFileIsNeverReplaced_data();
    void malformedKeyFileIsNeverReplaced();

    void generatedIds();
    void shortHostName_data();
    void shortHostName();
    void userNameFromHome_data();
    void userNameFromHome();

private:
    QTemporaryDir dir;
    // Kept as the bytes given to the environment, so that a test can note one user's value and
    // return to it later.
    QByteArray configHome;
};

// QtTest calls this before each data row as well as each plain test, and a test may call it by
// hand to become another user. The config folder is not created here: the first protect has to
// make the folders that lead to the key file.
void TestProtectedStorage::init()
{
    QVERIFY(dir.isValid());
    // Each test starts as a user of its own, without a key yet.
    configHome = QFile::encodeName(dir.path() + "/" + generateId() + "/config");
    qputenv("XDG_CONFIG_HOME", configHome);
}

void TestProtectedStorage::roundTrip_data()
{
    QTest::addColumn<OptionMap>("options");
    QTest::newRow("texts and the authorised mark") << sampleOptions();
    QTest::newRow("empty map") << OptionMap();
}

void TestProtectedStorage::roundTrip()
{
    QFETCH(OptionMap, options);
    QByteArray block;
    // Sealing and opening are given different random ids, so the round trip also shows that the id
    // need not match for a block to open.
    QVERIFY(ProtectedStorage::protect(options, block, QUuid::createUuid()));
    QVERIFY(!block.isEmpty());
    QVERIFY(!block.contains("s3cret"));

    // Starting from a filled map shows that a successful open replaces the contents instead of
    // adding to them: key 1 would otherwise remain, most plainly in the empty map row.
    OptionMap back = sentinel();
    QVERIFY(ProtectedStorage::unprotect(block, back, QUuid::createUuid()));
    QCOMPARE(back, options);
}

void TestProtectedStorage::plainContentIsTheStreamedMap()
{
    const OptionMap options{{8, QStringLiteral("pw")}, {10, true}};
    QByteArray block;
    QVERIFY(ProtectedStorage::protect(options, block, QUuid()));
    QByteArray plain;
    // Opening one layer lower gives the sealed bytes themselves, before they are read as a map, so
    // the layout can be compared byte for byte.
    QVERIFY(DataProtection::unprotect(block, plain));

    QByteArray expected;
    {
        DataStream stream(&expected, QIODevice::WriteOnly);
        // The expected bytes below depend on the stream version, so it is pinned first; another
        // version would show up here and not as a puzzling difference in the hex.
        QCOMPARE(stream.version(), int(QDataStream::Qt_5_9));
        // Count, then the greatest key first: key, type id, null flag, value.
        stream << quint32(2) << qint32(10) << quint32(QMetaType::Bool) << qint8(0) << true;
        stream << qint32(8) << quint32(QMetaType::QString) << qint8(0) << QStringLiteral("pw");
    }
    QCOMPARE(plain.toHex(), expected.toHex());
}

void TestProtectedStorage::protectsDifferentlyEachTime()
{
    QByteArray first;
    QByteArray second;
    QVERIFY(ProtectedStorage::protect(sampleOptions(), first, QUuid()));
    QVERIFY(ProtectedStorage::protect(sampleOptions(), second, QUuid()));
    // Equal input must not give equal blocks, since each carries a nonce of its own; both must
    // still open to the same map.
    QVERIFY(first != second);
    OptionMap a;
    OptionMap b;
    QVERIFY(ProtectedStorage::unprotect(first, a, QUuid()));
    QVERIFY(ProtectedStorage::unprotect(second, b, QUuid()));
    QCOMPARE(a, sampleOptions());
    QCOMPARE(b, sampleOptions());
}

void TestProtectedStorage::damagedBlockLeavesMapAlone_data()
{
    // Header 5 bytes, nonce 12, content, tag 16 at the end.
    QTest::addColumn<QString>("damage");
    // A negative position counts back from the end of the block, because the length of the content
    // is not written down here.
    QTest::addColumn<int>("position");
    QTest::newRow("empty block") << "truncate" << 0;
    QTest::newRow("header only") << "truncate" << 5;
    QTest::newRow("tag cut short") << "truncate" << -1;
    // Taking 16 bytes off the end removes exactly the tag and leaves header, nonce and content
    // whole.
    QTest::newRow("tag missing") << "truncate" << -16;
    QTest::newRow("magic changed") << "flip" << 0;
    QTest::newRow("version changed") << "flip" << 4;
    // With 5 header bytes before it the nonce takes offsets 5 to 16, so 9 lies inside it; the
    // content begins at 17, which puts the next row's 20 inside that.
    QTest::newRow("nonce changed") << "flip" << 9;
    QTest::newRow("content changed") << "flip" << 20;
    QTest::newRow("tag changed") << "flip" << -3;
    QTest::newRow("byte appended") << "append" << 0;
}

void TestProtectedStorage::damagedBlockLeavesMapAlone()
{
    QFETCH(QString, damage);
    QFETCH(int, position);
    QByteArray block;
    QVERIFY(ProtectedStorage::protect(sampleOptions(), block, QUuid()));
    // For a block of 100 bytes, -3 becomes 97, within the tag, and -16 becomes 84, where the tag
    // starts.
    const int at = position < 0 ? block.size() + position : position;
    // The flip changes a single bit, the smallest damage there is, and the length stays the same,
    // so a length check alone could not catch it.
    if (damage == "truncate")
        block.truncate(at);
    else if (damage == "flip")
        block[at] = char(block.at(at) ^ 0x01);
    else
        block.append('\0');

    OptionMap options = sentinel();
    QVERIFY(!ProtectedStorage::unprotect(block, options, QUuid()));
    QCOMPARE(options, sentinel());
}

void TestProtectedStorage::authenticContentThatDoesNotStream()
{
    QByteArray streamed;
    {
        DataStream stream(&streamed, QIODevice::WriteOnly);
        stream << sampleOptions();
    }
    // One entry (key 8) whose value is of a type no option has: a string
    // list or a variant list claiming two billion items (the toolkit's
    // reader reserved them all and the program aborted), and a date with a
    // time zone this machine does not know (which crashes when written).
    const QByteArray oneEntry = QByteArray::fromHex("0000000100000008");
    const QByteArray cases[] = {streamed.left(streamed.size() - 3),
                                streamed + QByteArray("tail"),
                                QByteArray("\xff\xff\xff\xff", 4),
                                oneEntry + QByteArray::fromHex("0000000b007fffffff"),
                                oneEntry + QByteArray::fromHex("00000009007fffffff"),
                                oneEntry + QByteArray::fromHex("0000001000000000000025848a0000000003") +
                                    QByteArray::fromHex("0000000e004e006f00770068006500720065")};
    for (const QByteArray &plain : cases) {
        QByteArray block;
        // These contents are sealed with the user's real key, so the block itself is intact and
        // the refusal has to come from reading the map: content cut 3 bytes short and content with
        // 4 bytes left over are refused like the rest.
        QVERIFY(DataProtection::protect(plain, block));
        OptionMap options = sentinel();
        QVERIFY(!ProtectedStorage::unprotect(block, options, QUuid()));
        QCOMPARE(options, sentinel());
    }
}

void TestProtectedStorage::otherUsersKeyDoesNotOpen()
{
    QByteArray block;
    QVERIFY(ProtectedStorage::protect(sampleOptions(), block, QUuid()));
    const QByteArray firstUser = configHome;

    // No key at all yet: unprotect fails and creates none.
    init();
    OptionMap options = sentinel();
    QVERIFY(!ProtectedStorage::unprotect(block, options, QUuid()));
    QVERIFY(!QFileInfo::exists(DataProtection::keyFilePath()));

    QByteArray otherBlock;
    // The empty map serves just to give the second user a key. The next open then fails because
    // the key is the wrong one, not because there is none.
    QVERIFY(ProtectedStorage::protect(OptionMap(), otherBlock, QUuid()));
    QVERIFY(!ProtectedStorage::unprotect(block, options, QUuid()));
    QCOMPARE(options, sentinel());

    // Returning to the first user's folder finds the old key again, which shows that the failed
    // opens harmed neither the block nor the key file.
    qputenv("XDG_CONFIG_HOME", firstUser);
    QVERIFY(ProtectedStorage::unprotect(block, options, QUuid()));
    QCOMPARE(options, sampleOptions());
}

void TestProtectedStorage::keyFileIsPrivateAndKept()
{
    const QString keyFile = DataProtection::keyFilePath();
    QVERIFY(keyFile.startsWith(QFile::decodeName(configHome) + "/"));
    QVERIFY(!QFileInfo::exists(keyFile));
    QByteArray block;
    QVERIFY(ProtectedStorage::protect(sampleOptions(), block, QUuid()));
    QCOMPARE(fileMode(keyFile), 0600);
    QCOMPARE(fileMode(QFileInfo(keyFile).absolutePath()), 0700);
    const QByteArray key = readFile(keyFile);
    QCOMPARE(key.size(), 32);
    QVERIFY(ProtectedStorage::protect(sampleOptions(), block, QUuid()));
    // A second protect must use the key already there; a new one would make blocks sealed earlier
    // unreadable.
    QCOMPARE(readFile(keyFile), key);
    // Hidden entries are listed too, so a temporary file left over from making the key would be
    // noticed even under a name that starts with a dot.
    QCOMPARE(QDir(QFileInfo(keyFile).absolutePath())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QFileInfo(keyFile).fileName()});
}

void TestProtectedStorage::firstKeyIsSharedByRacingCallers()
{
    constexpr int Callers = 8;
    QByteArray blocks[Callers];
    // Each thread writes just its own elements of the two arrays, so no lock is needed, and the
    // results are read after all threads are joined.
    bool protectedOk[Callers] = {};
    std::vector<std::thread> threads;
    threads.reserve(Callers);
    for (int i = 0; i < Callers; ++i)
        threads.emplace_back(
            [&, i] { protectedOk[i] = ProtectedStorage::protect(sampleOptions(), blocks[i], QUuid()); });
    for (std::thread &thread : threads)
        thread.join();
    for (int i = 0; i < Callers; ++i) {
        QVERIFY(protectedOk[i]);
        OptionMap options;
        // All callers start without a key. If two of them each sealed with a key of their own, the
        // block of the one whose key was not kept would fail to open here.
        QVERIFY2(ProtectedStorage::unprotect(blocks[i], options, QUuid()), qPrintable(QString::number(i)));
        QCOMPARE(options, sampleOptions());
    }
}

void TestProtectedStorage::malformedKeyFileIsNeverReplaced_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("empty") << QByteArray();
    // A key has 32 bytes, so 31 and 33 are the nearest wrong lengths on either side.
    QTest::newRow("one byte short") << QByteArray(31, 'k');
    QTest::newRow("one byte long") << QByteArray(33, 'k');
}

void TestProtectedStorage::malformedKeyFileIsNeverReplaced()
{
    QFETCH(QByteArray, content);
    QByteArray block;
    // This makes the key folder, a valid key and a block sealed with it, before the key file's
    // content is overwritten.
    QVERIFY(ProtectedStorage::protect(sampleOptions(), block, QUuid()));
    const QString keyFile = DataProtection::keyFilePath();
    {
        QFile file(keyFile);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    // The output already holds something, so a failed protect can be seen to leave it alone; a
    // caller may keep its older block.
    QByteArray kept("an older block");
    QVERIFY(!ProtectedStorage::protect(sampleOptions(), kept, QUuid()));
    QCOMPARE(kept, QByteArray("an older block"));
    OptionMap options = sentinel();
    QVERIFY(!ProtectedStorage::unprotect(block, options, QUuid()));
    QCOMPARE(options, sentinel());
    QCOMPARE(readFile(keyFile), content);

    // A folder where the key file belongs is refused the same way.
    QVERIFY(QFile::remove(keyFile));
    QVERIFY(QDir().mkpath(keyFile));
    QVERIFY(!ProtectedStorage::protect(sampleOptions(), kept, QUuid()));
    QVERIFY(QFileInfo(keyFile).isDir());
}

void TestProtectedStorage::generatedIds()
{
    const QRegularExpression form("^[0-9a-f]{32}$");
    QSet<QString> seen;
    for (int i = 0; i < 100; ++i) {
        const QString id = generateId();
        QVERIFY2(form.match(id).hasMatch(), qPrintable(id));
        // The id is a UUID without its dashes. They are put back after 8, 4, 4 and 4 digits so
        // that QUuid can parse it and tell its version.
        QVERIFY(
            QUuid::fromString(QString("{%1-%2-%3-%4-%5}")
                                  .arg(id.mid(0, 8), id.mid(8, 4), id.mid(12, 4), id.mid(16, 4), id.mid(20)))
                .version() == QUuid::Random);
        seen.insert(id);
    }
    QCOMPARE(seen.size(), 100);
}

void TestProtectedStorage::shortHostName_data()
{
    QTest::addColumn<QByteArray>("hostName");
    QTest::addColumn<QString>("expected");
    QTest::newRow("three labels") << QByteArray("alpha.example.org") << "alpha";
    QTest::newRow("no dot") << QByteArray("solo") << "solo";
}

void TestProtectedStorage::shortHostName()
{
    QFETCH(QByteArray, hostName);
    QFETCH(QString, expected);
    // A host name of our own, in a namespace that only this test thread sees.
    static bool ownNamespace = ::unshare(CLONE_NEWUTS) == 0;
    // The static above is set once, on the first row; the later row sets its host name in the same
    // namespace without making another.
    if (!ownNamespace)
        QSKIP("cannot make a UTS namespace here");
    QVERIFY(::sethostname(hostName.constData(), size_t(hostName.size())) == 0);
    QCOMPARE(localHostName(), expected);
}

void TestProtectedStorage::userNameFromHome_data()
{
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("expected");
    QTest::newRow("users folder") << QByteArray("/home/alice") << "alice";
    QTest::newRow("deeper") << QByteArray("/srv/people/bob.smith") << "bob.smith";
    QTest::newRow("home at the root") << QByteArray("/") << "";
}

void TestProtectedStorage::userNameFromHome()
{
    QFETCH(QByteArray, home);
    QFETCH(QString, expected);
    const QByteArray saved = qgetenv("HOME");
    qputenv("HOME", home);
    const QString name = currentUserName();
    // HOME is put back before the comparison, because a failed QCOMPARE returns at once and would
    // leave the made-up home to the tests after it.
    qputenv("HOME", saved);
    QCOMPARE(name, expected);
}

QTEST_GUILESS_MAIN(TestProtectedStorage)
#include "tst_protectedstorage.moc"
