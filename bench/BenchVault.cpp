// tandrel-bench vault: the vault library from a shell.
//   vault [MiB] [DIR]: write and read throughput through vapiWriteFile and
//     vapiReadFile in 64 KiB blocks against a plain file written and read the
//     same way in the same folder.
//   vault --make DIR --password TEXT: makes an empty vault in DIR (a new or
//     empty folder), for trying the vault job on; the application itself only
//     opens existing vaults.
//   vault --files N[,N...] [--save-every CHANGES] [DIR]: copies N small files
//     into one vault folder through the engine's vault file operations, the
//     index saved every CHANGES changes (0: after each change) and at the end,
//     and prints the time per file for each N side by side, then the same
//     N files one per folder, with the ratio of the two.
//   vault --pass N[,N...] [DIR]: the same copy made by the real engine: a
//     one-way job from a folder of N small files into a fresh vault, one
//     pass on the job's thread (scan, comparison, copies, index saves and
//     the state file), timed from the request to its end.
//   vault --chain DEPTH [DIR]: the engine's pass over DEPTH folders nested
//     one in the other with a file in each, against the same pass over
//     DEPTH folders side by side with a file each: wall and CPU time per
//     file and their ratios.
//   vault --copy [MiB, default 200] [DIR] [--rounds N]: a file of random
//     bytes copied into the vault and out again through the engine's vault
//     file operations (each copy on the disk at its end), side by side with
//     dd bs=64k conv=fsync copying the same file, in one run; N rounds
//     alternate which of the two goes first and end with the medians (after
//     a first round that is not counted, as the source is written). Each
//     timed copy starts after a sync and, as root, with the page cache
//     dropped, so both read their source from the disk and neither meets
//     the other's write-back; dd's own rate is shown beside the timed one.
// The throughput and file runs make their vaults in temporary folders (below
// DIR when given).

#include "BenchCommand.h"

#include "core/DataStream.h"
#include "engine/SyncEngine.h"
#include "remote/vault/VaultFileUtils.h"
#include "vault/VaultAPI.h"
#include "vault/XELCryptoFile.h"
#include "vault/XELKey.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr int Piece = 64 * 1024;

double cpuSeconds(int who);
const QString BenchPassword = QStringLiteral("bench password");

// The folder a run makes its vaults in, when one is given, must be there:
// a run below a folder that is not would fail without saying why.
bool folderThere(const QString &dir)
{
    if (dir.isEmpty() || QFileInfo(dir).isDir())
        return true;
    fprintf(stderr, "%s: %s\n", qPrintable(dir), QFileInfo::exists(dir) ? "not a folder" : "no such folder");
    return false;
}

double rate(qint64 bytes, qint64 ns)
{
    return ns > 0 ? double(bytes) / (1024.0 * 1024.0) / (double(ns) / 1e9) : 0.0;
}

// A keychain holding a random master key wrapped with the password, and an
// empty index.
bool makeVault(const QString &folder, const QString &password)
{
    using namespace Coffrex;
    const XELKey master = XELKey::createRandom();
    XELKey wrapped = master;
    // The unwrap passes only XOR keystreams, so they also wrap.
    if (wrapped.unwrap(XELKey(password, false)) != 0)
        return false;
    QFile chain(folder + QStringLiteral("/keychain.dat"));
    if (!chain.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    {
        DataStream out(&chain);
        out << qint32(1) << quint32(1) << QString() << wrapped;
    }
    if (!chain.flush() || chain.error() != QFileDevice::NoError)
        return false;
    chain.close();
    QByteArray block;
    {
        DataStream out(&block, QIODevice::WriteOnly);
        out << qint32(0) << QStringLiteral("Tandrel bench") << QDateTime::currentDateTimeUtc()
            << QDateTime::currentDateTimeUtc();
    }
    XELCryptoFile index(folder + QStringLiteral("/index.dat"));
    if (index.openForWrite(QIODevice::WriteOnly | QIODevice::NewOnly, 1, &master, 3, QString()) != 0)
        return false;
    {
        DataStream out(&index);
        out << qCompress(block, 6);
    }
    return QDir().mkpath(folder + QStringLiteral("/idx")) && index.syncAndClose();
}

int make(const QStringList &args)
{
    const int at = args.indexOf(QStringLiteral("--password"));
    const QString folder = args.value(1);
    if (folder.isEmpty() || folder.startsWith(QLatin1String("--")) || at < 0 || at + 1 >= args.size()) {
        fprintf(stderr, "usage: tandrel-bench vault --make DIR --password TEXT\n");
        return 2;
    }
    QDir dir(folder);
    if (!QDir().mkpath(folder) ||
        !dir.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        fprintf(stderr, "%s must be a new or empty folder\n", qPrintable(folder));
        return 1;
    }
    if (!makeVault(dir.absolutePath(), args.at(at + 1))) {
        fprintf(stderr, "cannot make a vault in %s\n", qPrintable(folder));
        return 1;
    }
    printf("made an empty vault in %s\n", qPrintable(dir.absolutePath()));
    return 0;
}

// Seconds per file for copying count small files into one folder of a fresh
// vault, or (spread) each into a folder of its own.
double copyFiles(int count, int saveEvery, const QString &base, bool spread = false)
{
    QTemporaryDir dir(base.isEmpty() ? QString() : base + QStringLiteral("/bench-XXXXXX"));
    const QString vaultFolder = dir.filePath(QStringLiteral("vault"));
    const QString sources = dir.filePath(QStringLiteral("sources"));
    if (!dir.isValid() || !QDir().mkpath(vaultFolder) || !QDir().mkpath(sources) ||
        !makeVault(vaultFolder, BenchPassword))
        return -1;
    QStringList names;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("file%1.txt").arg(i, 6, 10, QLatin1Char('0'));
        QFile f(sources + QLatin1Char('/') + name);
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(100, char('a' + i % 26))) != 100)
            return -1;
        names << name;
    }
    VaultHandle vault = nullptr;
    if (vapiOpenVaultForWriting(&vault, vaultFolder.toUtf8().constData(),
                                BenchPassword.toUtf8().constData()) != 0)
        return -1;
    QElapsedTimer timer;
    timer.start();
    {
        VaultFileUtils utils(vault);
        utils.setSavePolicy(saveEvery, 0);
        for (const QString &name : qAsConst(names)) {
            const QString target = spread ? QStringLiteral("/docs/") + name + QStringLiteral(".d/") + name
                                          : QStringLiteral("/docs/") + name;
            if (utils.copyToVault(sources + QLatin1Char('/') + name, target, nullptr) != FileUtils::CopyDone)
                return -1;
        }
        if (!utils.saveNow())
            return -1;
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    vapiCloseVault(vault);
    return seconds / count;
}

// Where the files of a pass lie: all in one folder, each in a folder of its
// own side by side, or each in a folder of its own inside the one before.
enum class Layout
{
    OneFolder,
    Flat,
    Chain
};

// The folder of file i below docs.
QString folderFor(Layout layout, const QString &docs, int i)
{
    switch (layout) {
    case Layout::OneFolder:
        break;
    case Layout::Flat:
        return docs + QStringLiteral("/d%1").arg(i, 4, 10, QLatin1Char('0'));
    case Layout::Chain: {
        QString folder = docs;
        for (int level = 0; level <= i; ++level)
            folder += QStringLiteral("/d%1").arg(level, 4, 10, QLatin1Char('0'));
        return folder;
    }
    }
    return docs;
}

// Seconds per file for one engine pass that copies count small files into
// a fresh vault as layout says; -1 when the pass did not end idle. cpu, when
// given, receives the process's CPU seconds per file in the pass.
double passFiles(int count, const QString &base, Layout layout = Layout::OneFolder, double *cpu = nullptr)
{
    QTemporaryDir dir(base.isEmpty() ? QString() : base + QStringLiteral("/bench-XXXXXX"));
    const QString vaultFolder = dir.filePath(QStringLiteral("vault"));
    const QString source = dir.filePath(QStringLiteral("source"));
    const QString docs = source + QStringLiteral("/docs");
    if (!dir.isValid() || !QDir().mkpath(vaultFolder) || !QDir().mkpath(docs) ||
        !makeVault(vaultFolder, BenchPassword))
        return -1;
    for (int i = 0; i < count; ++i) {
        const QString folder = folderFor(layout, docs, i);
        QFile f(folder + QStringLiteral("/file%1.txt").arg(i, 6, 10, QLatin1Char('0')));
        if (!QDir().mkpath(folder) || !f.open(QIODevice::WriteOnly) ||
            f.write(QByteArray(100, char('a' + i % 26))) != 100)
            return -1;
    }
    // The engine keeps its state file in the data folder.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
    SyncEntry job;
    job.id = QUuid::createUuid();
    job.name = QStringLiteral("bench");
    job.trigger = SyncTrigger::Manual;
    job.sourcePath = source;
    job.destinationKind = DestinationKind::Vault;
    job.destinationPath = vaultFolder;
    job.destinationOptions.insert(DestinationOption::Password, BenchPassword);

    auto *engine = new SyncEngine(job);
    QThread thread;
    engine->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, engine, &SyncEngine::onStarted);
    QObject::connect(&thread, &QThread::finished, engine, &QObject::deleteLater);
    QObject::connect(&thread, &QThread::finished, engine, &SyncEngine::onFinished);
    QObject receiver;
    int endState = -1;
    QObject::connect(
        engine, &SyncEngine::passFinished, &receiver, [&](int s) { endState = s; }, Qt::QueuedConnection);
    thread.start();
    // The start-up (which opens the vault) is not part of the pass.
    QMetaObject::invokeMethod(
        engine, [] {}, Qt::BlockingQueuedConnection);
    QElapsedTimer timer;
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    timer.start();
    QMetaObject::invokeMethod(engine, "onStart_clicked", Qt::QueuedConnection);
    while (endState < 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (cpu)
        *cpu = (cpuSeconds(RUSAGE_SELF) - cpuBefore) / count;
    thread.quit();
    thread.wait();
    return endState == EngineState::Idle ? seconds / count : -1;
}

// The same pass over a chain of nested folders and over the flat tree of
// the same size, in one run, with their ratio.
int chain(const QStringList &args)
{
    const int depth = args.value(1).toInt();
    const QString base = args.value(2);
    if (depth <= 0) {
        fprintf(stderr, "usage: tandrel-bench vault --chain DEPTH [DIR]\n");
        return 2;
    }
    if (!folderThere(base))
        return 1;
    registerSyncTypes();
    double flatCpu = 0;
    double chainCpu = 0;
    const double flat = passFiles(depth, base, Layout::Flat, &flatCpu);
    const double nested = passFiles(depth, base, Layout::Chain, &chainCpu);
    if (flat < 0 || nested < 0) {
        fprintf(stderr, "a pass failed\n");
        return 1;
    }
    printf("%d folders side by side: %9.1f us per file (cpu %9.1f us)\n", depth, flat * 1e6, flatCpu * 1e6);
    printf("%d folders nested:       %9.1f us per file (cpu %9.1f us)   ratio %.2f (cpu %.2f)\n", depth,
           nested * 1e6, chainCpu * 1e6, nested / flat, chainCpu / flatCpu);
    return 0;
}

int files(const QStringList &args)
{
    QList<int> counts;
    for (const QString &n : args.value(1).split(QLatin1Char(','), Qt::SkipEmptyParts))
        counts << n.toInt();
    const bool byEngine = args.value(0) == QLatin1String("--pass");
    int saveEvery = 1000;
    QString base;
    for (int i = 2; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--save-every") && i + 1 < args.size())
            saveEvery = args.at(++i).toInt();
        else
            base = args.at(i);
    }
    if (counts.isEmpty() || counts.contains(0)) {
        fprintf(stderr, "usage: tandrel-bench vault --files N[,N...] [--save-every CHANGES] [DIR]\n"
                        "       tandrel-bench vault --pass N[,N...] [DIR]\n");
        return 2;
    }
    if (!folderThere(base))
        return 1;
    if (byEngine)
        registerSyncTypes();
    double first = 0;
    for (int count : qAsConst(counts)) {
        double cpu = 0;
        const double perFile =
            byEngine ? passFiles(count, base, Layout::OneFolder, &cpu) : copyFiles(count, saveEvery, base);
        if (perFile < 0) {
            fprintf(stderr, "the copy of %d files failed\n", count);
            return 1;
        }
        if (first == 0)
            first = perFile;
        printf("%7d files into one folder: %8.1f us per file   ratio to the first %.2f\n", count,
               perFile * 1e6, perFile / first);
        if (byEngine) {
            printf("%7d files into one folder: %8.1f us of cpu per file, the whole process\n", count,
                   cpu * 1e6);
            continue;
        }
        const double spread = copyFiles(count, saveEvery, base, true);
        if (spread < 0) {
            fprintf(stderr, "the copy of %d files into folders of their own failed\n", count);
            return 1;
        }
        printf("%7d files one per folder:  %8.1f us per file   ratio to one folder %.2f\n", count,
               spread * 1e6, spread / perFile);
    }
    return 0;
}

int throughput(const QStringList &args)
{
    const qint64 total = qint64(args.value(0, QStringLiteral("256")).toInt()) * 1024 * 1024;
    if (!folderThere(args.value(1)))
        return 1;
    QTemporaryDir dir(args.size() > 1 ? args.at(1) + QStringLiteral("/bench-XXXXXX") : QString());
    if (total <= 0 || !dir.isValid() || !makeVault(dir.path(), BenchPassword)) {
        fprintf(stderr, "cannot make the bench vault\n");
        return 1;
    }
    VaultHandle vault = nullptr;
    if (vapiOpenVault(&vault, dir.path().toUtf8().constData(), BenchPassword.toUtf8().constData()) != 0) {
        fprintf(stderr, "cannot open the bench vault\n");
        return 1;
    }
    std::vector<char> buffer(Piece, 'v');
    QElapsedTimer t;

    t.start();
    VaultFileHandle file = nullptr;
    vapiOpenFile(vault, "/bench.bin", int(QIODevice::WriteOnly), &file);
    for (qint64 at = 0; at < total; at += Piece)
        vapiWriteFile(file, buffer.data(), Piece);
    vapiCloseFile(file);
    const double vaultWrite = rate(total, t.nsecsElapsed());

    t.restart();
    vapiOpenFile(vault, "/bench.bin", int(QIODevice::ReadOnly), &file);
    qint64 read = 0;
    for (qint64 n; (n = vapiReadFile(file, buffer.data(), Piece)) > 0;)
        read += n;
    vapiCloseFile(file);
    const double vaultRead = rate(read, t.nsecsElapsed());
    vapiCloseVault(vault);

    const QString plainPath = dir.filePath(QStringLiteral("plain.bin"));
    t.restart();
    {
        QFile plain(plainPath);
        plain.open(QIODevice::WriteOnly);
        for (qint64 at = 0; at < total; at += Piece)
            plain.write(buffer.data(), Piece);
    }
    const double plainWrite = rate(total, t.nsecsElapsed());
    t.restart();
    {
        QFile plain(plainPath);
        plain.open(QIODevice::ReadOnly);
        while (plain.read(buffer.data(), Piece) > 0) {
        }
    }
    const double plainRead = rate(total, t.nsecsElapsed());

    printf("vault write   %10.1f MiB/s   plain write %10.1f MiB/s   ratio %.2f\n", vaultWrite, plainWrite,
           plainWrite > 0 ? vaultWrite / plainWrite : 0.0);
    printf("vault read    %10.1f MiB/s   plain read  %10.1f MiB/s   ratio %.2f\n", vaultRead, plainRead,
           plainRead > 0 ? vaultRead / plainRead : 0.0);
    printf("read back %lld of %lld bytes; peak RSS %lld KiB\n", read, total, benchPeakRss() / 1024);
    return read == total ? 0 : 1;
}
// Wall and CPU seconds of one copy. The CPU time is the calling process's
// own (user and system) for our copies and the child's for dd; on a shared
// disk it swings far less than the wall time.
struct Timed
{
    double wall = -1;
    double cpu = 0;
};

double cpuSeconds(int who)
{
    struct rusage usage;
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Timed timed(int who, const std::function<bool()> &copy)
{
    Timed result;
    const double cpuBefore = cpuSeconds(who);
    QElapsedTimer t;
    t.start();
    if (copy())
        result.wall = double(t.nsecsElapsed()) / 1e9;
    result.cpu = cpuSeconds(who) - cpuBefore;
    return result;
}

// Every timed copy starts from the same state: nothing waiting to be
// written back (a copy just before would still be writing while the next
// one runs) and, where the process may drop it, nothing of either file in
// the page cache, so each reads its source from the disk.
bool cacheDropped = false;
void settle()
{
    ::sync();
    QFile drop(QStringLiteral("/proc/sys/vm/drop_caches"));
    cacheDropped = drop.open(QIODevice::WriteOnly) && drop.write("3\n", 2) == 2;
}

// dd copying from to to, flushed at its end; ownRate receives the MiB/s dd
// itself reports (its own time of the copy, without its start).
Timed ddCopy(const QString &from, const QString &to, double *ownRate = nullptr)
{
    settle();
    QProcess dd;
    dd.setProcessChannelMode(QProcess::SeparateChannels);
    const Timed result = timed(RUSAGE_CHILDREN, [&] {
        dd.start(QStringLiteral("dd"), {QStringLiteral("if=") + from, QStringLiteral("of=") + to,
                                        QStringLiteral("bs=64k"), QStringLiteral("conv=fsync")});
        return dd.waitForFinished(-1) && dd.exitStatus() == QProcess::NormalExit && dd.exitCode() == 0;
    });
    if (ownRate) {
        // "209715200 bytes (210 MB, 200 MiB) copied, 0.5 s, 419 MB/s"
        QString said;
        for (const QString &line : QString::fromLocal8Bit(dd.readAllStandardError()).split(QLatin1Char('\n')))
            if (line.contains(QLatin1String("copied,")))
                said = line;
        const QStringList parts = said.section(QLatin1String("copied,"), 1).split(QLatin1Char(','));
        const double seconds = parts.value(0).trimmed().section(QLatin1Char(' '), 0, 0).toDouble();
        const double bytes = said.section(QLatin1Char(' '), 0, 0).toDouble();
        *ownRate = seconds > 0 ? bytes / (1024.0 * 1024.0) / seconds : 0.0;
    }
    return result;
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n == 0 ? 0 : (n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2);
}

// One round: the file into the vault and dd of the same file, then out of
// the vault and dd of dd's copy; which of each pair goes first alternates
// from round to round, so neither always meets the other's write-back.
struct Round
{
    Timed vaultIn, ddIn, vaultOut, ddOut;
    double ddInOwn = 0, ddOutOwn = 0;
};

bool copyRound(VaultFileUtils &utils, const QString &dir, const QString &source, int round, Round *r)
{
    const QString item = QStringLiteral("/bench%1.bin").arg(round);
    const QString ddIn = dir + QStringLiteral("/dd-in.bin");
    const QString out = dir + QStringLiteral("/out.bin");
    const QString ddOut = dir + QStringLiteral("/dd-out.bin");
    auto in = [&] {
        settle();
        return timed(RUSAGE_SELF, [&] {
            return utils.copyToVault(source, item, nullptr) == FileUtils::CopyDone && utils.saveNow();
        });
    };
    auto back = [&] {
        settle();
        return timed(RUSAGE_SELF,
                     [&] { return utils.copyFromVault(item, out, nullptr) == FileUtils::CopyDone; });
    };
    const bool vaultFirst = round % 2 == 0;
    if (vaultFirst) {
        r->vaultIn = in();
        r->ddIn = ddCopy(source, ddIn, &r->ddInOwn);
        r->vaultOut = back();
        r->ddOut = ddCopy(ddIn, ddOut, &r->ddOutOwn);
    } else {
        r->ddIn = ddCopy(source, ddIn, &r->ddInOwn);
        r->vaultIn = in();
        r->ddOut = ddCopy(ddIn, ddOut, &r->ddOutOwn);
        r->vaultOut = back();
    }
    const bool ok = r->vaultIn.wall > 0 && r->ddIn.wall > 0 && r->vaultOut.wall > 0 && r->ddOut.wall > 0;
    // Each round starts with the same room on the disk.
    QFile::remove(ddIn);
    QFile::remove(out);
    QFile::remove(ddOut);
    return ok && utils.remove(item) && utils.saveNow();
}

int copies(const QStringList &args)
{
    int rounds = 1;
    QStringList rest;
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--rounds") && i + 1 < args.size())
            rounds = args.at(++i).toInt();
        else
            rest << args.at(i);
    }
    const qint64 total = qint64(rest.value(0, QStringLiteral("200")).toInt()) * 1024 * 1024;
    if (!folderThere(rest.value(1)))
        return 1;
    QTemporaryDir dir(rest.size() > 1 ? rest.at(1) + QStringLiteral("/bench-XXXXXX") : QString());
    const QString vaultFolder = dir.filePath(QStringLiteral("vault"));
    const QString source = dir.filePath(QStringLiteral("source.bin"));
    if (total <= 0 || rounds <= 0 || !dir.isValid() || !QDir().mkpath(vaultFolder) ||
        !makeVault(vaultFolder, BenchPassword)) {
        fprintf(stderr, "cannot make the bench vault\n");
        return 1;
    }
    {
        QFile out(source);
        std::vector<quint32> block(Piece / 4);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        for (qint64 at = 0; at < total; at += Piece) {
            QRandomGenerator::global()->fillRange(block.data(), qsizetype(block.size()));
            out.write(reinterpret_cast<const char *>(block.data()), Piece);
        }
    }
    QProcess::execute(QStringLiteral("sync"), {});
    VaultHandle vault = nullptr;
    if (vapiOpenVaultForWriting(&vault, vaultFolder.toUtf8().constData(),
                                BenchPassword.toUtf8().constData()) != 0)
        return 1;
    VaultFileUtils utils(vault);
    const double mib = double(total) / (1024.0 * 1024.0);
    QVector<double> inRatios, outRatios, inCpu, outCpu, ddInCpu, ddOutCpu;
    // A first round that is not counted: the disk is still taking in the
    // source just written, and whichever copy went first would meet that.
    Round warmUp;
    bool ok = copyRound(utils, dir.path(), source, 1, &warmUp);
    for (int round = 0; round < rounds && ok; ++round) {
        Round r;
        ok = copyRound(utils, dir.path(), source, round, &r);
        if (!ok)
            break;
        inRatios << r.ddIn.wall / r.vaultIn.wall;
        outRatios << r.ddOut.wall / r.vaultOut.wall;
        inCpu << r.vaultIn.cpu;
        outCpu << r.vaultOut.cpu;
        ddInCpu << r.ddIn.cpu;
        ddOutCpu << r.ddOut.cpu;
        printf("round %d (%s first%s)\n", round + 1, round % 2 == 0 ? "vault" : "dd",
               cacheDropped ? ", each copy from a dropped page cache" : ", page cache kept");
        printf("  into the vault  %8.1f MiB/s   dd conv=fsync %8.1f MiB/s (dd's own %8.1f)   ratio %.2f   "
               "cpu %.3f s / %.3f s\n",
               mib / r.vaultIn.wall, mib / r.ddIn.wall, r.ddInOwn, inRatios.last(), r.vaultIn.cpu,
               r.ddIn.cpu);
        printf("  out of the vault %7.1f MiB/s   dd conv=fsync %8.1f MiB/s (dd's own %8.1f)   ratio %.2f   "
               "cpu %.3f s / %.3f s\n",
               mib / r.vaultOut.wall, mib / r.ddOut.wall, r.ddOutOwn, outRatios.last(), r.vaultOut.cpu,
               r.ddOut.cpu);
    }
    vapiCloseVault(vault);
    if (!ok) {
        fprintf(stderr, "a copy failed\n");
        return 1;
    }
    if (rounds > 1)
        printf(
            "median of %d rounds: write ratio %.2f, read ratio %.2f; cpu in %.3f s (dd %.3f s), out %.3f s "
            "(dd %.3f s)\n",
            rounds, median(inRatios), median(outRatios), median(inCpu), median(ddInCpu), median(outCpu),
            median(ddOutCpu));
    return 0;
}
} // namespace

static BenchCommand
    cmd("vault",
        "[MiB, default 256] [DIR] | --make DIR --password TEXT | --files N[,N...] "
        "[--save-every CHANGES] [DIR] | --pass N[,N...] [DIR] | --chain DEPTH [DIR] | --copy [MiB] [DIR] "
        "[--rounds N]",
        [](const QStringList &args) {
            // Every interface call writes a debug line; the bench measures the calls, not the
            // console.
            QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
            if (args.value(0) == QLatin1String("--make"))
                return make(args);
            if (args.value(0) == QLatin1String("--copy"))
                return copies(args);
            if (args.value(0) == QLatin1String("--chain"))
                return chain(args);
            if (args.value(0) == QLatin1String("--files") || args.value(0) == QLatin1String("--pass"))
                return files(args);
            return throughput(args);
        });
