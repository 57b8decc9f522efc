// The job record's stream form is the settings file's format: these tests pin
// its bytes, its round trip and its behaviour on damaged input.

#include "core/DataStream.h"
#include "core/SyncEntry.h"

#include <QtTest>

namespace {

// Each value set here must match its place in sampleHex, so the two have to be edited together.
// Fields left alone count too: destinationProtectedOptions stays null and is stored as ffffffff,
// and reserved is stored as four zero bytes.
SyncEntry sampleEntry()
{
    SyncEntry e;
    e.locationKind = LocationKind::FlashDrive;
    e.id = QUuid("{00112233-4455-6677-8899-aabbccddeeff}");
    e.name = "N";
    e.sourcePath = "S";
    // Set only to prove that it is left out: sampleHex has no bytes for this map or for
    // destinationOptions, so a writer that streamed either one would fail writesTheStoredFormat().
    e.sourceOptions.insert(DestinationOption::UserName, "not streamed");
    e.sourceProtectedOptions = QByteArray("\x01\x02", 2);
    e.destinationKind = DestinationKind::FlashDrive;
    e.destinationPath = "D";
    e.destinationOptions.insert(DestinationOption::DriveSerial, "ABC123");
    // Of the four switches only the first and third are set, giving 01000100. With alternating
    // values, a reader or writer that swapped two neighbours would be noticed.
    e.allowChangesBackToSource = true;
    e.keepVersionsOnSource = true;
    e.sourceVersions = 5;
    e.destinationVersions = 6;
    e.excludePatterns = true;
    e.excludePatternList = QStringList{"p"};
    e.excludeList = QStringList{"e"};
    e.includeList = QStringList{"i"};
    e.trigger = SyncTrigger::Weekly;
    // 21 is 0x15, the 00000015 that follows the trigger in sampleHex.
    e.weekdays = 21;
    e.intervalMinutes = 30;
    e.hour = 7;
    e.minute = 45;
    e.amPm = 1;
    return e;
}

// sampleEntry() as the settings file holds it, written out by hand.
const char *sampleHex = "00112233445566778899aabbccddeeff" // id
                        "00000002004e"                     // name
                        "0000000a"                         // locationKind
                        "000000020053"                     // sourcePath
                        "000000020102"                     // sourceProtectedOptions
                        "00000002"                         // destinationKind
                        "000000020044"                     // destinationPath
                        "ffffffff"                         // destinationProtectedOptions (null)
                        "01000100"                         // the four switches
                        "00000005"
                        "00000006"             // version counts
                        "0100"                 // excludePatterns, excludeFilesAndFolders
                        "00000001000000020070" // excludePatternList
                        "00000001000000020065" // excludeList
                        "00000001000000020069" // includeList
                        "00000040"
                        "00000015"
                        "00000000"
                        "0000001e" // trigger, weekdays, reserved, intervalMinutes
                        "00000007"
                        "0000002d"
                        "00000001"; // hour, minute, amPm

// Byte position of the first of the four switches in the decoded sample: id 16, name 6,
// locationKind 4, sourcePath 6, sourceProtectedOptions 6, destinationKind 4, destinationPath 6 and
// the null block 4 add up to 52. A text takes a 4-byte length plus 2 bytes per UTF-16 unit, so "N"
// takes 6. Any change to a field before the switches moves this number.
const int firstSwitchOffset = 52;

QByteArray streamed(const SyncEntry &e)
{
    QByteArray bytes;
    DataStream out(&bytes, QIODevice::WriteOnly);
    out << e;
    return bytes;
}

// Compares what the stream carries, so sourceOptions and destinationOptions are left out on
// purpose. A new streamed field has to be added here as well. A failing QCOMPARE returns from this
// helper only; the calling test is marked as failed but runs on.
void compareStreamedFields(const SyncEntry &a, const SyncEntry &b)
{
    QCOMPARE(a.locationKind, b.locationKind);
    QCOMPARE(a.id, b.id);
    QCOMPARE(a.name, b.name);
    // Qt treats a null and an empty string as equal, and likewise byte arrays, so the line above
    // would miss a null that came back as empty. The stream does tell them apart: length ffffffff
    // against length 0.
    QCOMPARE(a.name.isNull(), b.name.isNull());
    QCOMPARE(a.sourcePath, b.sourcePath);
    QCOMPARE(a.sourceProtectedOptions, b.sourceProtectedOptions);
    QCOMPARE(a.sourceProtectedOptions.isNull(), b.sourceProtectedOptions.isNull());
    QCOMPARE(a.destinationKind, b.destinationKind);
    QCOMPARE(a.destinationPath, b.destinationPath);
    QCOMPARE(a.destinationProtectedOptions, b.destinationProtectedOptions);
    QCOMPARE(a.destinationProtectedOptions.isNull(), b.destinationProtectedOptions.isNull());
    QCOMPARE(a.allowChangesBackToSource, b.allowChangesBackToSource);
    QCOMPARE(a.allowDeletionsOnDestination, b.allowDeletionsOnDestination);
    QCOMPARE(a.keepVersionsOnSource, b.keepVersionsOnSource);
    QCOMPARE(a.keepVersionsOnDestination, b.keepVersionsOnDestination);
    QCOMPARE(a.sourceVersions, b.sourceVersions);
    QCOMPARE(a.destinationVersions, b.destinationVersions);
    QCOMPARE(a.excludePatterns, b.excludePatterns);
    QCOMPARE(a.excludeFilesAndFolders, b.excludeFilesAndFolders);
    QCOMPARE(a.includeList, b.includeList);
    QCOMPARE(a.excludeList, b.excludeList);
    QCOMPARE(a.excludePatternList, b.excludePatternList);
    QCOMPARE(a.trigger, b.trigger);
    QCOMPARE(a.weekdays, b.weekdays);
    QCOMPARE(a.reserved, b.reserved);
    QCOMPARE(a.intervalMinutes, b.intervalMinutes);
    QCOMPARE(a.minute, b.minute);
    QCOMPARE(a.hour, b.hour);
    QCOMPARE(a.amPm, b.amPm);
}

} // namespace

// Qt Test runs each private slot as a test. One with a partner ending in _data runs once per row
// of that table and picks up its values with QFETCH.
class TestSyncEntry : public QObject
{
    Q_OBJECT

private slots:
    // Runs before all the tests. The tests that send the job list through a variant need its name
    // and stream operators registered first.
    void initTestCase() { registerSyncTypes(); }

    void writesTheStoredFormat() { QCOMPARE(streamed(sampleEntry()).toHex(), QByteArray(sampleHex)); }

    void readsTheStoredFormat()
    {
        SyncEntry e;
        DataStream in(QByteArray::fromHex(sampleHex));
        in >> e;
        QCOMPARE(in.status(), QDataStream::Ok);
        // Nothing may be left over: a reader that skipped a trailing field could still report Ok.
        QVERIFY(in.atEnd());
        compareStreamedFields(e, sampleEntry());
        QVERIFY(e.sourceOptions.isEmpty());
        QVERIFY(e.destinationOptions.isEmpty());
    }

    void roundTrip_data()
    {
        QTest::addColumn<SyncEntry>("entry");
        QTest::newRow("default record: null texts and blocks stay null") << SyncEntry();
        SyncEntry wide = sampleEntry();
        wide.name = QString::fromUtf8("Fotos \xc3\xa9t\xc3\xa9 \xf0\x9f\x93\xb7");
        // 70003 bytes, more than a 16-bit length could hold, with zero bytes inside that would end
        // a C string early.
        wide.sourceProtectedOptions = QByteArray(70000, '\0') + QByteArray("\xff\x00\x7f", 3);
        wide.destinationProtectedOptions = QByteArray(""); // empty, not null
        wide.includeList = QStringList{"a/b", "", "c d"};
        wide.destinationKind = 42; // unknown kinds are kept as they are
        wide.reserved = -1;
        QTest::newRow("wide values: unicode, binary blocks, unknown kind") << wide;
    }

    void roundTrip()
    {
        QFETCH(SyncEntry, entry);
        SyncEntry back;
        // Planted before reading, so that a reader which cleared or replaced the map would be
        // caught.
        back.destinationOptions.insert(DestinationOption::Password, "kept");
        const QByteArray bytes = streamed(entry);
        DataStream in(bytes);
        in >> back;
        QCOMPARE(in.status(), QDataStream::Ok);
        QVERIFY(in.atEnd());
        compareStreamedFields(back, entry);
        // The reader never touches the maps: they are rebuilt from the blocks.
        QCOMPARE(back.destinationOptions.value(DestinationOption::Password).toString(), QString("kept"));
        QCOMPARE(back.destinationOptions.size(), 1);
        QVERIFY(back.sourceOptions.isEmpty());
        // Writing the result again also covers a streamed field that compareStreamedFields()
        // forgets to compare.
        QCOMPARE(streamed(back), bytes);
    }

    void anyNonZeroSwitchByteReadsTrue()
    {
        QByteArray bytes = QByteArray::fromHex(sampleHex);
        // Guards the offset: if the layout shifts, this is likely to fail before the wrong byte is
        // patched.
        QCOMPARE(bytes.at(firstSwitchOffset + 1), '\0');
        // 2 rather than 1, so a reader that tested for exactly 1 would fail.
        bytes[firstSwitchOffset + 1] = '\x02'; // allowDeletionsOnDestination
        SyncEntry e;
        DataStream in(bytes);
        in >> e;
        QCOMPARE(in.status(), QDataStream::Ok);
        QVERIFY(e.allowDeletionsOnDestination);
    }

    // A record cut anywhere must fail as a whole: a half-read record would
    // carry, say, an empty include list or a zero trigger into a running job.
    void truncatedRecordIsAnErrorAndChangesNothing()
    {
        const QByteArray bytes = QByteArray::fromHex(sampleHex);
        SyncEntry before;
        before.name = "untouched";
        before.trigger = SyncTrigger::Manual;
        before.includeList = QStringList{"keep"};
        // The sample is 124 bytes, so lengths 0 to 123 are tried and each field gets cut at some
        // point. Even with only the last byte missing, the name read near the start must not reach
        // the caller's record.
        for (int length = 0; length < bytes.size(); ++length) {
            SyncEntry e = before;
            DataStream in(bytes.left(length));
            in >> e;
            QVERIFY2(in.status() != QDataStream::Ok, qPrintable(QString::number(length)));
            compareStreamedFields(e, before);
        }
    }

    // A damaged count once made the toolkit's list reader reserve room for
    // two billion items before reading one: the program aborted at start.
    void damagedCountIsRefusedAndChangesNothing_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("asList");
        const QByteArray sample = QByteArray(sampleHex);
        // Replaces the first 8 hex digits of the given list, its item count, with 7fffffff
        // (2147483647) and keeps the item: 00000001000000020070 becomes 7fffffff000000020070. The
        // final character code, 0070, 0065 or 0069, makes each pattern match just one of the three
        // lists.
        const auto patched = [&sample](const char *list) {
            QByteArray hex = sample;
            hex.replace(QByteArray(list), QByteArray("7fffffff") + QByteArray(list).mid(8));
            return QByteArray::fromHex(hex);
        };
        QTest::newRow("pattern list") << patched("00000001000000020070") << false;
        QTest::newRow("exclude list") << patched("00000001000000020065") << false;
        QTest::newRow("include list") << patched("00000001000000020069") << false;
        QTest::newRow("job list") << QByteArray::fromHex(QByteArray("7fffffff") + sample) << true;
        // The outer count of 1 is sound here; the damage sits inside the record, so its error has
        // to carry through the list reader.
        QTest::newRow("record in a list")
            << QByteArray::fromHex("00000001") + patched("00000001000000020069") << true;
    }

    void damagedCountIsRefusedAndChangesNothing()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, asList);
        SyncEntry before;
        before.name = "untouched";
        before.includeList = QStringList{"keep"};
        DataStream in(bytes);
        if (asList) {
            // Through the variant, as the settings file reads it.
            QVariant value = QVariant::fromValue(SyncEntryList{before});
            // Loads straight into the list held by the variant, which already contains one record.
            // A true result only says that a stream operator for the type was found and run; the
            // damage shows in the stream's status.
            QVERIFY(QMetaType::load(in, qMetaTypeId<SyncEntryList>(), value.data()));
            QVERIFY(in.status() != QDataStream::Ok);
            const SyncEntryList list = value.value<SyncEntryList>();
            QCOMPARE(list.size(), 1);
            compareStreamedFields(list.at(0), before);
        } else {
            SyncEntry e = before;
            in >> e;
            QVERIFY(in.status() != QDataStream::Ok);
            compareStreamedFields(e, before);
        }
    }

    // The settings file keeps the job list as a variant inside a map; the
    // variant names its type, so the registered name is part of the format.
    void listTravelsAsAVariantUnderItsName()
    {
        SyncEntry second = sampleEntry();
        second.id = QUuid::createUuid();
        second.name = "second";
        const SyncEntryList list{sampleEntry(), second};

        QVariantMap map;
        map.insert("synclist", QVariant::fromValue(list));
        QByteArray bytes;
        {
            DataStream out(&bytes, QIODevice::WriteOnly);
            out << map;
            QCOMPARE(out.status(), QDataStream::Ok);
        }
        // The terminating zero is stored with the name, so including it rules out a longer name
        // that merely starts the same way.
        QVERIFY(bytes.contains(QByteArray("SyncEntryList") + '\0'));

        QVariantMap back;
        DataStream in(bytes);
        in >> back;
        QCOMPARE(in.status(), QDataStream::Ok);
        const SyncEntryList read = back.value("synclist").value<SyncEntryList>();
        QCOMPARE(read.size(), 2);
        compareStreamedFields(read.at(0), list.at(0));
        compareStreamedFields(read.at(1), list.at(1));

        QVariantMap cut;
        // The list is the last thing in the stream, so this cuts into amPm, the final 4 bytes of
        // the second record. The error must pass up through list, variant and map.
        DataStream damaged(bytes.left(bytes.size() - 3));
        damaged >> cut;
        QVERIFY(damaged.status() != QDataStream::Ok);
    }

    void crossThreadTypesAreRegistered()
    {
        // Qt can pass a type through a queued connection between threads only if it is registered,
        // and otherwise drops the call with a warning at run time.
        for (const char *name : {"SyncEntry", "SyncEntryList", "DeleteRequest", "APMState"})
            QVERIFY2(QMetaType::type(name) != QMetaType::UnknownType, name);
        QCOMPARE(QMetaType::type("SyncEntryList"), qMetaTypeId<SyncEntryList>());
    }
};

// Creates a QCoreApplication only, so the tests run without a display.
QTEST_GUILESS_MAIN(TestSyncEntry)
#include "tst_syncentry.moc"
