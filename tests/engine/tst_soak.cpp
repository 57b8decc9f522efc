// The soak: jobs of every destination kind (a local folder, a FAT or exFAT
// drive, a share with whole or 2-second times, a vault, a cloud account),
// two-way and one-way, with and without versions, run for rounds of random
// changes by users on both sides (between passes and during them) under one
// kind of fault each (kills, Stops, restarts, two interruptions in a row,
// power cuts, full disks, a server gone), then until two passes in a row
// have nothing to do. The oracle (tests/support/SoakOracle.h) counts every
// way the job failed its users; a run fails on any count. Each pass runs in
// a program of its own (this executable with SoakChildFlag), so that it can
// be killed.
//
// Without settings the suite runs a short set of seeds that meets every
// kind and every fault at least once. scripts/soak.sh runs any number
// (TANDREL_SOAK_SEEDS "1-40" or "3,7,9", TANDREL_SOAK_KINDS and
// TANDREL_SOAK_FAULTS comma separated, TANDREL_SOAK_ROUNDS,
// TANDREL_SOAK_REPORT: a file that gets one line per run, TANDREL_SOAK_KEEP:
// a folder that gets the log of each failed run).
//
// The oracle is tested too: each count, broken on purpose in the oracle's
// copy of a run's trees (or of its passes), must make the run fail.

#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/TempNames.h"
#include "support/SoakChild.h"
#include "support/SoakRun.h"

#include <QCoreApplication>
#include <QFile>
#include <QtTest>

#include <unistd.h>

namespace {

int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

QList<quint32> seedsFrom(const QString &text)
{
    QList<quint32> seeds;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList range = part.trimmed().split(QLatin1Char('-'));
        const quint32 first = range.value(0).toUInt();
        const quint32 last = range.size() > 1 ? range.value(1).toUInt() : first;
        for (quint32 s = first; s >= 1 && s <= last; ++s)
            seeds.append(s);
    }
    return seeds;
}

QStringList listFrom(const char *variable, const QStringList &all)
{
    QStringList chosen;
    for (const QString &item : qEnvironmentVariable(variable).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (all.contains(item.trimmed()))
            chosen << item.trimmed();
    }
    return chosen.isEmpty() ? all : chosen;
}

// The kind and the fault of a seed: consecutive seeds go round the kinds,
// and each kind round its faults, so any run of seeds spreads over both.
SoakSettings settingsOf(quint32 seed, const QStringList &kinds, const QStringList &faults)
{
    SoakSettings s;
    s.seed = seed;
    s.kind = kinds.at(int((seed - 1) % quint32(kinds.size())));
    QStringList own;
    for (const QString &f : SoakSettings::faultsOf(s.kind)) {
        if (faults.contains(f))
            own << f;
    }
    if (own.isEmpty())
        own << QStringLiteral("calm");
    s.fault = own.at(int(((seed - 1) / quint32(kinds.size())) % quint32(own.size())));
    return s;
}

void report(const SoakResult &r)
{
    const QString path = qEnvironmentVariable("TANDREL_SOAK_REPORT");
    if (path.isEmpty())
        return;
    QFile file(path);
    if (file.open(QIODevice::Append))
        file.write((r.line() + QLatin1Char('\n')).toUtf8());
}

} // namespace

class tst_Soak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyKindUnderEveryFault_data();
    void everyKindUnderEveryFault();
    void oracleCatchesEveryCount_data();
    void oracleCatchesEveryCount();
    void oracleTakesAFileMovedBackForNoDeletionUndone_data();
    void oracleTakesAFileMovedBackForNoDeletionUndone();
    void oracleLeavesOutTheSourcesCasePairs_data();
    void oracleLeavesOutTheSourcesCasePairs();
    void oracleTakesARestoreForALaterEdit_data();
    void oracleTakesARestoreForALaterEdit();

private:
    SoakServers servers;
    struct Kept
    {
        std::unique_ptr<SoakRun> run;
        SoakResult result;
    };
    // The runs the oracle's test breaks, one two-way and one one-way.
    Kept checked[2];
    bool ranChecked = false;
    void runChecked();
};

void tst_Soak::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the soak mounts small disks and drives: it runs as root, as the suite does");
}

void tst_Soak::everyKindUnderEveryFault_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fault");
    const QString seeds = qEnvironmentVariable("TANDREL_SOAK_SEEDS");
    if (!seeds.isEmpty()) {
        const QStringList kinds = listFrom("TANDREL_SOAK_KINDS", SoakSettings::kinds());
        const QStringList faults = listFrom("TANDREL_SOAK_FAULTS", SoakSettings::faults());
        for (quint32 seed : seedsFrom(seeds)) {
            const SoakSettings s = settingsOf(seed, kinds, faults);
            QTest::newRow(qPrintable(QStringLiteral("%1 %2 %3").arg(s.kind, s.fault).arg(seed)))
                << seed << s.kind << s.fault;
        }
        return;
    }
    // The short set: every kind, every fault.
    const struct
    {
        quint32 seed;
        const char *kind;
        const char *fault;
    } rows[] = {{1, "local", "cut"},    {2, "local", "full"},      {3, "flash", "kill"},
                {4, "share", "stop"},   {5, "share2s", "restart"}, {6, "vault", "twice"},
                {7, "cloud", "server"}, {8, "share", "server"},    {9, "local", "calm"}};
    for (const auto &r : rows)
        QTest::newRow(qPrintable(
            QStringLiteral("%1 %2 %3").arg(QLatin1String(r.kind), QLatin1String(r.fault)).arg(r.seed)))
            << r.seed << QString::fromLatin1(r.kind) << QString::fromLatin1(r.fault);
}

void tst_Soak::everyKindUnderEveryFault()
{
    QFETCH(quint32, seed);
    QFETCH(QString, kind);
    QFETCH(QString, fault);
    SoakSettings settings;
    settings.seed = seed;
    settings.kind = kind;
    settings.fault = fault;
    settings.rounds = envInt("TANDREL_SOAK_ROUNDS", 10);
    settings.keep = qEnvironmentVariable("TANDREL_SOAK_KEEP");
    SoakRun run(settings, servers);
    const SoakResult result = run.run();
    report(result);
    QVERIFY2(result.ok(), qPrintable(result.failure()));
}

void tst_Soak::runChecked()
{
    if (ranChecked)
        return;
    ranChecked = true;
    for (int i = 0; i < 2; ++i) {
        SoakSettings s;
        s.seed = 101 + quint32(i);
        s.kind = QStringLiteral("local");
        s.fault = QStringLiteral("calm");
        s.rounds = 8;
        s.twoWay = i == 0 ? 1 : 0;
        checked[i].run = std::make_unique<SoakRun>(s, servers);
        checked[i].result = checked[i].run->run();
    }
}

void tst_Soak::oracleTakesAFileMovedBackForNoDeletionUndone_data()
{
    QTest::addColumn<bool>("twoWay");
    QTest::addColumn<bool>("sourceMovesBack");
    QTest::addColumn<int>("back");
    QTest::newRow("two-way, the source takes the old name") << true << true << 0;
    QTest::newRow("one-way, the source takes the old name") << false << true << 0;
    QTest::newRow("two-way, the job put it back") << true << false << 1;
}

// The destination's user renames "Report.bin" to "report.bin" (on a side
// that folds case), and the source's user later names his file "Report.bin"
// too: the job that carries that name to the destination brings back no file
// a user gave up. Only where no user put the name back is it a file back.
void tst_Soak::oracleTakesAFileMovedBackForNoDeletionUndone()
{
    QFETCH(bool, twoWay);
    QFETCH(bool, sourceMovesBack);
    QFETCH(int, back);
    SoakOracle oracle(twoWay, true);
    const QByteArray bytes = "soak 1 version 1 side 0 round 0\nbytes";
    oracle.wrote(0, QStringLiteral("Report.bin"), bytes, nullptr);
    oracle.moved(1, QStringLiteral("Report.bin"), QStringLiteral("report.bin"), bytes);
    if (sourceMovesBack) {
        oracle.moved(0, QStringLiteral("Report.bin"), QStringLiteral("report.bin"), bytes);
        oracle.moved(0, QStringLiteral("report.bin"), QStringLiteral("Report.bin"), bytes);
    }
    SoakTree trees[2];
    trees[0].files.insert(QStringLiteral("Report.bin"), bytes);
    trees[1].files.insert(QStringLiteral("Report.bin"), bytes);
    const SoakCounts counts = oracle.check(trees);
    QVERIFY2(counts.back == back, qPrintable(counts.details.join(QLatin1Char('\n'))));
}

void tst_Soak::oracleLeavesOutTheSourcesCasePairs_data()
{
    QTest::addColumn<bool>("folds");
    QTest::addColumn<int>("wrong");
    QTest::newRow("the destination folds case") << true << 0;
    QTest::newRow("it tells case apart") << false << 2;
}

// The source holds "notes" and "Notes" (a version restored beside the
// other), which a destination that folds case cannot hold both: the job
// leaves the pair out and says so, and the destination keeps what it last
// had of "notes". Where the destination tells case apart, both must be
// there, and whatever differs counts.
void tst_Soak::oracleLeavesOutTheSourcesCasePairs()
{
    QFETCH(bool, folds);
    QFETCH(int, wrong);
    SoakOracle oracle(true, folds);
    const QByteArray first = "soak 1 version 1 side 0 round 0\nfirst";
    const QByteArray second = "soak 1 version 2 side 0 round 1\nsecond!";
    const QByteArray other = "soak 1 version 3 side 0 round 2\nthe other one";
    oracle.wrote(0, QStringLiteral("notes"), first, nullptr);
    oracle.wrote(0, QStringLiteral("notes"), second, &first);
    oracle.wrote(0, QStringLiteral("Notes"), other, nullptr);
    SoakTree trees[2];
    trees[0].files.insert(QStringLiteral("notes"), second);
    trees[0].files.insert(QStringLiteral("Notes"), other);
    trees[1].files.insert(QStringLiteral("notes"), first);
    const SoakCounts counts = oracle.check(trees);
    QVERIFY2(counts.mismatch + counts.differ == wrong, qPrintable(counts.details.join(QLatin1Char('\n'))));
}

void tst_Soak::oracleTakesARestoreForALaterEdit_data()
{
    QTest::addColumn<bool>("sourceDeletes");
    QTest::addColumn<int>("needless");
    QTest::newRow("against the source's deletion") << true << 0;
    QTest::newRow("over the version it replaced") << false << 1;
}

// "v1" is replaced by "v2" on both sides; the destination's user then brings
// v1 back from the trash. Against the source's deletion of v2 the restore is
// an edit of its own, and its conflict copy is due. Where nothing else
// happened, a conflict copy of v1 beside v2 is none of the users' doing.
void tst_Soak::oracleTakesARestoreForALaterEdit()
{
    QFETCH(bool, sourceDeletes);
    QFETCH(int, needless);
    SoakOracle oracle(false, true);
    const QByteArray first = "soak 1 version 1 side 0 round 0\nfirst";
    const QByteArray second = "soak 1 version 2 side 0 round 1\nsecond!";
    oracle.wrote(0, QStringLiteral("report.bin"), first, nullptr);
    oracle.wrote(0, QStringLiteral("report.bin"), second, &first);
    if (sourceDeletes)
        oracle.removed(0, QStringLiteral("report.bin"), second);
    oracle.restored(1, QStringLiteral("report.bin"), first, &second);
    SoakTree trees[2];
    if (!sourceDeletes) {
        trees[0].files.insert(QStringLiteral("report.bin"), second);
        trees[1].files.insert(QStringLiteral("report.bin"), second);
    }
    trees[1].files.insert(QStringLiteral("report(conflicted copy of home@vm).bin"), first);
    const SoakCounts counts = oracle.check(trees);
    QVERIFY2(counts.needless == needless, qPrintable(counts.details.join(QLatin1Char('\n'))));
}

void tst_Soak::oracleCatchesEveryCount_data()
{
    QTest::addColumn<QString>("count");
    for (const QString &name : SoakCounts::names())
        QTest::newRow(qPrintable(name)) << name;
}

void tst_Soak::oracleCatchesEveryCount()
{
    QFETCH(QString, count);
    runChecked();
    // A copy left behind is a one-way job's count; every other one is
    // broken in the two-way run.
    const Kept &kept = checked[count == QLatin1String("stray") ? 1 : 0];
    QVERIFY2(kept.result.error.isEmpty(), qPrintable(kept.result.error));
    SoakOracle oracle = kept.run->oracle();
    SoakTree trees[2] = {kept.run->finalTrees()[0], kept.run->finalTrees()[1]};
    const int before = oracle.check(trees).value(count);

    auto firstShared = [&](QString *path) {
        for (auto it = trees[0].files.cbegin(); it != trees[0].files.cend(); ++it) {
            if (trees[1].files.contains(it.key()) && SoakOracle::conflictOriginal(it.key()).isEmpty()) {
                *path = it.key();
                return true;
            }
        }
        return false;
    };
    QString path;
    QByteArray bytes;
    int side = 0;
    if (count == QLatin1String("lost")) {
        bytes = oracle.someWantedVersion();
        QVERIFY(!bytes.isEmpty());
        for (SoakTree &t : trees) {
            for (QMap<QString, QByteArray> *m : {&t.files, &t.trash}) {
                for (auto it = m->begin(); it != m->end();)
                    it = it.value() == bytes ? m->erase(it) : std::next(it);
            }
        }
    } else if (count == QLatin1String("back")) {
        QVERIFY(oracle.someDeletion(&side, &path, &bytes));
        trees[side].files.insert(path, bytes);
    } else if (count == QLatin1String("stray")) {
        for (auto it = trees[0].files.cbegin(); it != trees[0].files.cend() && path.isEmpty(); ++it) {
            if (oracle.originOf(it.value()) == 0) {
                path = it.key();
                bytes = it.value();
            }
        }
        QVERIFY(!path.isEmpty());
        trees[1].files.insert(path + QStringLiteral(".left-behind"), bytes);
    } else if (count == QLatin1String("needless")) {
        QVERIFY(oracle.pathWithoutClash(trees, &path, &bytes));
        const QString copy = FileUtils::genConflictName(path);
        trees[0].files.insert(copy, bytes);
        trees[1].files.insert(copy, bytes);
    } else if (count == QLatin1String("doubled")) {
        QVERIFY(oracle.pathWithoutClash(trees, &path, &bytes));
        const QString plain = FileUtils::genConflictName(path);
        const QString second = FileUtils::genConflictName(path, [&](const QString &n) { return n == plain; });
        for (SoakTree &t : trees) {
            t.files.insert(plain, bytes);
            t.files.insert(second, bytes);
        }
    } else if (count == QLatin1String("mismatch")) {
        QVERIFY(firstShared(&path));
        trees[1].files[path] = QByteArray(trees[1].files[path].size(), '\0');
    } else if (count == QLatin1String("badcopy")) {
        QVERIFY(firstShared(&path));
        const QString copy = FileUtils::genConflictName(path);
        trees[0].files.insert(copy, trees[0].files[path].left(trees[0].files[path].size() / 2));
        trees[1].files.insert(copy, trees[0].files[copy]);
    } else if (count == QLatin1String("differ")) {
        trees[0].folders.insert(QStringLiteral("only-on-the-source"));
    } else if (count == QLatin1String("temps")) {
        trees[1].temporaries << temporaryCopyName(QStringLiteral("left.txt"));
    } else if (count == QLatin1String("unsettled")) {
        for (SoakOracle::Pass &p : oracle.passes) {
            if (p.final)
                p.treesChanged = true;
        }
    } else if (count == QLatin1String("counts")) {
        for (SoakOracle::Pass &p : oracle.passes) {
            if (p.final)
                p.work = 1;
        }
    } else if (count == QLatin1String("unsaved")) {
        QVERIFY(!oracle.passes.isEmpty());
        SoakOracle::Pass &p = oracle.passes.first();
        p.end = 2;
        p.work = 3;
        p.stateWritten = false;
    } else {
        QFAIL("a count the test does not break");
    }
    const SoakCounts broken = oracle.check(trees);
    QVERIFY2(broken.value(count) > before,
             qPrintable(QStringLiteral("%1 stays %2: %3").arg(count).arg(before).arg(broken.line())));
}

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], SoakChildFlag) == 0)
        return soakChildMain(argc, argv);
    QCoreApplication app(argc, argv);
    // The oracle's own calls into the program (the restore step) would log
    // to the test's output.
    Logger::setConsoleEnabled(false);
    tst_Soak test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_soak.moc"
