/*
 * Plays one seeded soak run and returns its result. SoakRun::run() sets up a source, a destination
 * of the asked kind and the disks or servers the fault needs, then lets simulated users change
 * both sides between and during passes of the job, which runs as a child process and reports over
 * its standard output. User changes and pass results go to the oracle as they happen, so its
 * record follows the real order. At the end the child is stopped, both trees are read and the
 * oracle counts the findings; a failed setup or pass ends the run early with an error.
 */
#include "support/SoakRun.h"

#include "support/DropboxStandIn.h"
#include "support/FaultyDisk.h"
#include "support/FuseVolume.h"
#include "support/SambaServer.h"
#include "support/SoakChild.h"
#include "support/SoakFaults.h"
#include "support/SoakSides.h"
#include "support/VaultFixture.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QUuid>

#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString VaultPassword = QStringLiteral("soak vault password");

// The lists of the comparison that a one-way job never carries out.
const QStringList TowardsSource{
    QStringLiteral("filesToCopyToSource"), QStringLiteral("conflictsToMarkOnSource"),
    QStringLiteral("foldersToMakeOnSource"), QStringLiteral("filesToDeleteOnSource"),
    QStringLiteral("foldersToDeleteOnSource")};

// The state file as a writer left it: a new file (a save renames one over
// the old) or a rewrite changes it.
QString identityOf(const QString &path)
{
    struct stat st;
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    // The inode changes when a new file is renamed over the old one, the time in nanoseconds and
    // the size when it is rewritten in place. A missing file gives an empty text, so its first
    // appearance counts as a change too.
    return QStringLiteral("%1 %2.%3 %4")
        .arg(st.st_ino)
        .arg(st.st_mtim.tv_sec)
        .arg(st.st_mtim.tv_nsec)
        .arg(st.st_size);
}

QByteArray digest(const SoakTree &tree)
{
    // Stands for a tree in the comparison before and after a final pass: files by path and
    // content, trash by path alone. Input order has to be fixed for equal trees to give equal
    // digests; the maps are sorted by path, the set of folders is not and is sorted first.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (auto it = tree.files.cbegin(); it != tree.files.cend(); ++it) {
        hash.addData(it.key().toUtf8() + '\0');
        hash.addData(QCryptographicHash::hash(it.value(), QCryptographicHash::Sha256));
    }
    QStringList folders = tree.folders.values();
    folders.sort();
    hash.addData(folders.join(QLatin1Char('\n')).toUtf8());
    for (auto it = tree.trash.cbegin(); it != tree.trash.cend(); ++it)
        hash.addData(it.key().toUtf8() + '\0');
    hash.addData(tree.temporaries.join(QLatin1Char('\n')).toUtf8());
    return hash.result();
}

// The job's program, one pass at a time.
class Child
{
public:
    // Passed and Refused are reported by the program itself. Died means that its output ended
    // without such a report, Hung that the time ran out.
    enum class End
    {
        Passed,
        Refused,
        Died,
        Hung
    };

    bool start(const QProcessEnvironment &env, const QString &errors, QString *stateFile, QString *why)
    {
        buffer.clear();
        process.setProcessEnvironment(env);
        process.setStandardErrorFile(errors, QIODevice::Append);
        process.start(QCoreApplication::applicationFilePath(), {QLatin1String(SoakChildFlag)});
        if (!process.waitForStarted(60000)) {
            *why = QStringLiteral("the job's program did not start: ") + process.errorString();
            return false;
        }
        QByteArray line;
        // The first report has to be "ready " and the path of the state file, which is cut off
        // after those six characters; pass() watches that file. Three minutes without it, or
        // another line, count as a failed start.
        if (!nextLine(&line, 180000) || !line.startsWith("ready ")) {
            *why = QStringLiteral("the job's program did not get ready: ") + QString::fromUtf8(line);
            kill();
            return false;
        }
        *stateFile = QFile::decodeName(line.mid(6));
        return true;
    }

    bool running() const { return process.state() != QProcess::NotRunning; }
    // It ended on a signal or with a failure, rather than at an order.
    bool crashed() const
    {
        // Also true after kill(), which ends the program by a signal, so a caller has to rule out
        // its own kill first.
        return !running() && (process.exitStatus() == QProcess::CrashExit || process.exitCode() != 0);
    }
    void send(const QByteArray &order)
    {
        process.write(order + '\n');
        // Pushes the order out at once; a plain write would stay in the buffer of QProcess until
        // an event loop or a wait moves it.
        process.waitForBytesWritten(10000);
    }
    void kill()
    {
        if (!running())
            return;
        process.kill();
        process.waitForFinished(60000);
    }
    // The end of the pass: its report lines go to lines.
    End awaitPass(int timeoutMs, QList<QByteArray> *lines)
    {
        // Collects report lines until "passed " or "refused", the closing one included, since
        // pass() parses the last line. If nextLine() gives up, a live program means Hung and a
        // finished one Died.
        const QDeadlineTimer deadline(timeoutMs);
        QByteArray line;
        while (!deadline.hasExpired()) {
            if (!nextLine(&line, int(qMax<qint64>(1, deadline.remainingTime()))))
                return running() ? End::Hung : End::Died;
            lines->append(line);
            if (line.startsWith("passed "))
                return End::Passed;
            if (line.startsWith("refused"))
                return End::Refused;
        }
        return End::Hung;
    }
    void quit()
    {
        if (!running())
            return;
        send("quit");
        process.closeWriteChannel();
        if (!process.waitForFinished(120000))
            kill();
    }
    void reap()
    {
        if (running())
            process.waitForFinished(60000);
    }

private:
    bool nextLine(QByteArray *line, int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            // Reading comes before the look at the clock, so a line that has already arrived is
            // returned even when the time is up.
            buffer += process.readAllStandardOutput();
            const int end = buffer.indexOf('\n');
            if (end >= 0) {
                const QByteArray text = buffer.left(end);
                buffer.remove(0, end + 1);
                if (!text.startsWith("@soak "))
                    continue;
                *line = text.mid(6);
                return true;
            }
            if (deadline.hasExpired())
                return false;
            if (!running()) {
                // The program may have written its last lines between the read above and its end,
                // so the pipe is drained once more before giving up.
                buffer += process.readAllStandardOutput();
                if (buffer.indexOf('\n') >= 0)
                    continue;
                return false;
            }
            process.waitForReadyRead(int(qMin<qint64>(200, qMax<qint64>(1, deadline.remainingTime()))));
        }
    }

    QProcess process;
    QByteArray buffer;
};

} // namespace

SoakServers::SoakServers() = default;

SoakServers::~SoakServers()
{
    for (auto &s : shares) {
        if (s)
            s->stop();
    }
}

// One server for each kind of time stamp, made on first use and kept for later calls; with "dos
// filetime resolution" Samba rounds times to two seconds. One that is no longer running, after a
// server fault for instance, is started again. The pointer stays owned by SoakServers; null means
// that the start failed.
SambaServer *SoakServers::share(bool dosTimes, QString *error)
{
    std::unique_ptr<SambaServer> &s = shares[dosTimes ? 1 : 0];
    if (!s) {
        s = std::make_unique<SambaServer>();
        if (dosTimes)
            s->addShareSetting(QStringLiteral("dos filetime resolution = yes"));
    }
    if (!s->isRunning() && !s->start(error))
        return nullptr;
    return s.get();
}

SoakCloudHost *SoakServers::cloud(QString *error)
{
    if (!account) {
        account = std::make_unique<SoakCloudHost>();
        if (!account->start(error)) {
            account.reset();
            return nullptr;
        }
    }
    return account.get();
}

QStringList SoakSettings::kinds()
{
    return {QStringLiteral("local"),   QStringLiteral("flash"), QStringLiteral("share"),
            QStringLiteral("share2s"), QStringLiteral("vault"), QStringLiteral("cloud")};
}

// setUp() prepares the volumes for "cut" and "full", planPass() chooses when to strike, and run()
// handles "restart". "calm" is named in no branch, so its passes run uninterrupted.
QStringList SoakSettings::faults()
{
    return {QStringLiteral("calm"),    QStringLiteral("kill"),  QStringLiteral("stop"),
            QStringLiteral("restart"), QStringLiteral("twice"), QStringLiteral("cut"),
            QStringLiteral("full"),    QStringLiteral("server")};
}

QStringList SoakSettings::faultsOf(const QString &kind)
{
    QStringList all = faults();
    if (!kind.startsWith(QLatin1String("share")) && kind != QLatin1String("cloud"))
        all.removeAll(QStringLiteral("server"));
    return all;
}

QString SoakResult::line() const
{
    // The last argument is the optional tail, for instance " volume=fat full=destination", or
    // nothing. The error shows as 0 or 1; its text comes from failure().
    return QStringLiteral(
               "kind=%1 fault=%2 seed=%3 way=%4 versions=%5 rounds=%6 passes=%7 kills=%8 stops=%9 "
               "cuts=%10 fills=%11 serverkills=%12 restarts=%13 during=%14 refused=%15 %16 error=%17 "
               "ok=%18%19")
        .arg(settings.kind, settings.fault)
        .arg(settings.seed)
        .arg(twoWay ? QStringLiteral("two") : QStringLiteral("one"))
        .arg(versions)
        .arg(settings.rounds)
        .arg(passes)
        .arg(kills)
        .arg(stops)
        .arg(cuts)
        .arg(fills)
        .arg(serverKills)
        .arg(restarts)
        .arg(duringEdits)
        .arg(refused)
        .arg(counts.line())
        .arg(error.isEmpty() ? 0 : 1)
        .arg(ok() ? 1 : 0)
        .arg((volume.isEmpty() ? QString() : QStringLiteral(" volume=") + volume) +
             (fullPlace.isEmpty() ? QString() : QStringLiteral(" full=") + fullPlace));
}

QString SoakResult::failure() const
{
    QStringList parts{QStringLiteral("%1 %2 seed %3:").arg(settings.kind, settings.fault).arg(settings.seed)};
    if (!error.isEmpty())
        parts << error;
    if (counts.total() > 0)
        parts << counts.line() << counts.details.mid(0, 12);
    return parts.join(QLatin1String("\n  "));
}

class SoakRun::Impl
{
public:
    // Two generators from one seed: rng draws what happens, killClock the waits before an edit or
    // interruption. The waits range up to a measured pass length, which differs between machines,
    // so they must not use up numbers of the sequence that decides the operations.
    Impl(const SoakSettings &s, SoakServers &servers)
        : settings(s), servers(servers), rng(s.seed), killClock(s.seed * 7919u + 17u)
    {
        result.settings = s;
    }

    ~Impl()
    {
        // The order matters: the program goes first, as it may have files open on the volumes; the
        // sides go before the disks they lie on; the small disk is unmounted before its mount
        // folder on the share is removed.
        child.kill();
        if (share && !shareFolder.isEmpty())
            QDir(share->sharePath() + QLatin1Char('/') + shareFolder).removeRecursively();
        if (cloud && !cloudFolder.isEmpty())
            cloud->call([this] {
                cloud->standIn()->removePath(cloudFolder);
                // The account outlives this run, so a quota set by the fault has to be lifted for
                // the next one.
                cloud->standIn()->setQuota(-1);
            });
        sides[0].reset();
        sides[1].reset();
        client.reset();
        smallDisk.reset();
        // The small disk's mount folder on the share, once unmounted.
        if (share && shareFolder.contains(QLatin1Char('/')))
            QDir(share->sharePath() + QLatin1Char('/') + shareFolder.section(QLatin1Char('/'), 0, 0))
                .removeRecursively();
        cutDisk.reset();
        stick.reset();
    }

    SoakResult run();

    SoakSettings settings;
    SoakServers &servers;
    SoakResult result;
    std::mt19937 rng;
    std::mt19937 killClock;
    std::unique_ptr<SoakOracle> theOracle;
    SoakTree trees[2];

private:
    int pick(int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); }
    int timing(int from, int to) { return std::uniform_int_distribution<int>(from, to)(killClock); }
    bool fail(const QString &why)
    {
        // Keeps the first reason and drops later ones; the fixed false lets a caller report and
        // leave in one statement.
        if (result.error.isEmpty())
            result.error = why;
        return false;
    }
    void note(const QString &what)
    {
        // Opened and closed for each line, so earlier lines are written out if the run breaks off,
        // and appended to, because the child gets the same path for its log.
        if (!logPath.isEmpty()) {
            QFile log(logPath);
            if (log.open(QIODevice::Append))
                log.write(QStringLiteral("round %1 %2\n").arg(round).arg(what).toUtf8());
        }
    }

    bool setUp();
    bool setUpDestination(const QString &base);
    // The full place: a small tmpfs, the drive's image filled by a file,
    // or a cloud account whose quota is below what it holds (every upload
    // refused as "insufficient_space", deletions still allowed).
    bool fillThePlace()
    {
        // The result goes into filled, which decides whether emptyThePlace() runs later. The small
        // disk serves the source, the state and the local, share and vault destinations; the
        // filler file is left for the flash drive.
        if (smallDisk)
            return smallDisk->fill();
        if (cloud && fullPlace == QLatin1String("destination")) {
            cloud->call([this] { cloud->standIn()->setQuota(0); });
            return true;
        }
        return SoakSmallDisk::fillVolume(fillerPath);
    }
    void emptyThePlace()
    {
        if (smallDisk)
            smallDisk->empty();
        else if (cloud && fullPlace == QLatin1String("destination"))
            cloud->call([this] { cloud->standIn()->setQuota(-1); });
        else
            SoakSmallDisk::emptyVolume(fillerPath);
    }
    QProcessEnvironment childEnvironment() const;
    bool ensureChild();
    void endChild(bool restart);

    QByteArray newContent(int side, bool small);
    qint64 nextSecond();
    QString newName();
    QString someFolder(const SoakTree &tree, bool allowRoot);
    SoakSide *userSide(int side);
    void userOperation(int side, bool during);
    void editOnBothSides();

    struct Plan
    {
        QString interrupt; // kill, stop, cut, server, full
        bool during = false;
    };
    Plan planPass();
    bool pass(bool final, const Plan &plan);
    bool readTrees(SoakTree *out);

    QTemporaryDir work;
    QString logPath;
    QString errorsPath;
    QString data;
    QString sourceRoot;
    QString jobDestination;
    QString stateFile;
    std::unique_ptr<FaultyDisk> cutDisk;
    std::unique_ptr<SoakSmallDisk> smallDisk;
    QString fillerPath; // a volume filled by a file rather than a tmpfs
    bool filled = false;
    QString fullPlace;
    std::unique_ptr<FuseVolume> stick;
    SambaServer *share = nullptr;
    QString shareFolder;
    SoakCloudHost *cloud = nullptr;
    QString cloudFolder;
    std::unique_ptr<SoakSide> sides[2];
    std::unique_ptr<SoakShareClientSide> client;
    QString driveRoot;
    Child child;
    bool childUp = false;
    bool folds = false;
    bool inPlaceAllowed = true;
    // 0 for the setup and first pass, then the round, and rounds + 1 for the final passes; it goes
    // into contents and log lines.
    int round = 0;
    int writes = 0;
    int names = 0;
    int longestPassUs = 0;
    int interruptsInARow = 0;
    qint64 clock = 0;
};

bool SoakRun::Impl::setUp()
{
    if (!work.isValid())
        return fail(QStringLiteral("no temporary folder"));
    logPath = work.filePath(QStringLiteral("soak.log"));
    errorsPath = work.filePath(QStringLiteral("errors.log"));
    // Drawn even when the settings fix the way, so that the draws after it stay the same for a
    // seed.
    result.twoWay = pick(0, 3) != 0;
    if (settings.twoWay >= 0)
        result.twoWay = settings.twoWay == 1;
    const bool withVersions = pick(0, 1) == 1;
    result.versions = withVersions ? 30 : 0;
    // The users' time stamps start thirty days back, which leaves room for them to advance a few
    // seconds per write without soon reaching the real time.
    clock = QDateTime::currentSecsSinceEpoch() - 30 * 24 * 3600;
    const QString &fault = settings.fault;
    inPlaceAllowed = fault != QLatin1String("full") && fault != QLatin1String("cut");

    QString base = work.path();
    QString sourceBase = base;
    data = base + QStringLiteral("/data");
    bool destinationOnCutDisk = false;
    if (fault == QLatin1String("cut")) {
        cutDisk = std::make_unique<FaultyDisk>(128, FaultyDisk::Journal::Kept);
        if (!cutDisk->isValid())
            return fail(QStringLiteral("the disk whose power is cut: ") + cutDisk->why());
        // The job's state lies on the file system of the side that receives
        // what a pass copies.
        data = cutDisk->root() + QStringLiteral("/data");
        // Just the local kind can have its destination on this disk, in about half of the runs;
        // otherwise the source lies there. The job's data is on it either way.
        destinationOnCutDisk = settings.kind == QLatin1String("local") && pick(0, 1) == 1;
        if (!destinationOnCutDisk)
            sourceBase = cutDisk->root();
    } else if (fault == QLatin1String("full")) {
        // 0 is the source, 1 the state, 2 the destination. The disks for the first two are made
        // here, before mkpath() below, so the folders come to lie on them; the third depends on
        // the kind and is left to setUpDestination().
        const int where = pick(0, 2);
        fullPlace = where == 0   ? QStringLiteral("source")
                    : where == 1 ? QStringLiteral("state")
                                 : QStringLiteral("destination");
        result.fullPlace = fullPlace;
        if (fullPlace == QLatin1String("source")) {
            smallDisk = std::make_unique<SoakSmallDisk>(base + QStringLiteral("/small"), 24);
            sourceBase = base + QStringLiteral("/small");
        } else if (fullPlace == QLatin1String("state")) {
            smallDisk = std::make_unique<SoakSmallDisk>(base + QStringLiteral("/data"), 4);
        }
        if (smallDisk && !smallDisk->isValid())
            return fail(QStringLiteral("the small disk: ") + smallDisk->why());
    }
    sourceRoot = sourceBase + QStringLiteral("/source");
    if (!QDir().mkpath(sourceRoot) || !QDir().mkpath(data))
        return fail(QStringLiteral("cannot make the source or the data folder"));
    auto source = std::make_unique<SoakLocalSide>(QStringLiteral("source"), sourceRoot,
                                                  sourceBase + QStringLiteral("/.soak-bin-source"));
    // What a user saved must survive the power cut, or the oracle would blame the job for a loss
    // it did not cause.
    source->setFlushEachChange(cutDisk && !destinationOnCutDisk);
    sides[0] = std::move(source);
    if (!setUpDestination(destinationOnCutDisk ? cutDisk->root() : base))
        return false;
    // Has to wait for setUpDestination(), which sets folds.
    theOracle = std::make_unique<SoakOracle>(result.twoWay, folds);
    return true;
}

// Sets sides[1], jobDestination and, where names are compared without case, folds, with a branch
// for each sort of destination. A small disk is mounted before the job's files go onto it, as a
// mount would hide what was there. What was made before a failure is cleaned up by the destructor.
bool SoakRun::Impl::setUpDestination(const QString &base)
{
    const QString &kind = settings.kind;
    const bool fullHere = fullPlace == QLatin1String("destination");
    QString error;
    if (kind == QLatin1String("local")) {
        QString at = base;
        if (fullHere) {
            smallDisk = std::make_unique<SoakSmallDisk>(base + QStringLiteral("/small"), 24);
            if (!smallDisk->isValid())
                return fail(QStringLiteral("the small disk: ") + smallDisk->why());
            at = base + QStringLiteral("/small");
        }
        jobDestination = at + QStringLiteral("/destination");
        QDir().mkpath(jobDestination);
        auto side = std::make_unique<SoakLocalSide>(QStringLiteral("destination"), jobDestination,
                                                    at + QStringLiteral("/.soak-bin-destination"));
        side->setFlushEachChange(cutDisk && base == cutDisk->root());
        sides[1] = std::move(side);
    } else if (kind == QLatin1String("flash")) {
        // FAT through fusefat keeps 2-second times and stamps a renamed file
        // with the time of the rename; exFAT keeps them.
        const bool fat = pick(0, 2) == 0;
        result.volume += (result.volume.isEmpty() ? QString() : QStringLiteral(",")) +
                         (fat ? QStringLiteral("fat") : QStringLiteral("exfat"));
        stick = std::make_unique<FuseVolume>(
            fat ? FuseVolume::Driver::Fusefat : FuseVolume::Driver::ExfatFuse, 48);
        if (!stick->isValid())
            return fail(QStringLiteral("the flash drive: ") + stick->why());
        driveRoot = stick->root();
        jobDestination = QStringLiteral("backup");
        QDir().mkpath(driveRoot + QStringLiteral("/backup"));
        auto drive =
            std::make_unique<SoakLocalSide>(QStringLiteral("drive"), driveRoot + QStringLiteral("/backup"),
                                            driveRoot + QStringLiteral("/.soak-bin"));
        drive->setFoldersMovedFileByFile(fat);
        sides[1] = std::move(drive);
        if (fullHere)
            fillerPath = driveRoot + QStringLiteral("/.soak-filler");
        folds = true;
    } else if (kind.startsWith(QLatin1String("share"))) {
        share = servers.share(kind == QLatin1String("share2s"), &error);
        if (!share)
            return fail(QStringLiteral("the share's server: ") + error);
        // The server is shared between runs, so the seed alone would let two runs with one seed
        // meet in a folder; eight digits of a fresh UUID keep them apart.
        shareFolder = QStringLiteral("soak-%1-%2")
                          .arg(settings.seed)
                          .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
        if (!share->makeFolder(shareFolder))
            return fail(QStringLiteral("cannot make the share's folder"));
        QString behind = share->sharePath() + QLatin1Char('/') + shareFolder;
        if (fullHere) {
            smallDisk = std::make_unique<SoakSmallDisk>(behind, 24);
            if (!smallDisk->isValid())
                return fail(QStringLiteral("the small disk: ") + smallDisk->why());
            // The job's folder lies one level down, so that the file that
            // fills the disk is no file of the job: neither synced nor
            // touched by the share's users.
            shareFolder += QStringLiteral("/job");
            behind += QStringLiteral("/job");
            if (!QDir().mkpath(behind))
                return fail(QStringLiteral("cannot make the job's folder on the small disk"));
        }
        // The server's files are changed directly through the path behind the share. section()
        // takes the top folder, so "soak-7-1a2b3c4d/job" gives a name without a slash.
        auto side = std::make_unique<SoakLocalSide>(QStringLiteral("share"), behind,
                                                    share->sharePath() + QStringLiteral("/.soak-bin-") +
                                                        shareFolder.section(QLatin1Char('/'), 0, 0));
        // Files made directly behind the share would otherwise not belong to the share's user, who
        // has to change them through the server.
        if (const struct passwd *pw = ::getpwnam(share->user().toLocal8Bit().constData())) {
            side->setOwner(pw->pw_uid, pw->pw_gid);
            const int changed = ::chown(QFile::encodeName(behind).constData(), pw->pw_uid, pw->pw_gid);
            Q_UNUSED(changed);
        }
        const QString auth = work.filePath(QStringLiteral("share.auth"));
        QFile authFile(auth);
        if (!authFile.open(QIODevice::WriteOnly) ||
            authFile.write(QStringLiteral("username = %1\npassword = %2\ndomain = WORKGROUP\n")
                               .arg(share->user(), share->password())
                               .toUtf8()) < 0)
            return fail(QStringLiteral("cannot write the share client's credentials"));
        authFile.close();
        authFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // Works through the server, as another computer would. It is given the plain pointer to
        // side; moving the unique_ptr below does not move the object, so the pointer stays good
        // while sides[1] lives.
        client =
            std::make_unique<SoakShareClientSide>(side.get(), share->host(), share->port(), share->share(),
                                                  shareFolder, auth, work.filePath(QStringLiteral("client")));
        sides[1] = std::move(side);
        jobDestination = shareFolder;
        folds = true;
    } else if (kind == QLatin1String("vault")) {
        jobDestination = base + QStringLiteral("/vault");
        if (fullHere) {
            smallDisk = std::make_unique<SoakSmallDisk>(jobDestination, 24);
            if (!smallDisk->isValid())
                return fail(QStringLiteral("the small disk: ") + smallDisk->why());
        }
        QByteArray key(128, '\0');
        for (int i = 0; i < key.size(); ++i)
            key[i] = char(29 + i * 7 + int(settings.seed));
        VaultFixture::writeVault(jobDestination, VaultPassword, key, 1, {}, QStringLiteral("soak"));
        if (!QFileInfo::exists(jobDestination + QStringLiteral("/index.dat")))
            return fail(QStringLiteral("the vault was not made"));
        sides[1] = std::make_unique<SoakVaultSide>(jobDestination, VaultPassword);
        // The vault's names are one name whatever their case.
        folds = true;
    } else if (kind == QLatin1String("cloud")) {
        cloud = servers.cloud(&error);
        if (!cloud)
            return fail(QStringLiteral("the cloud stand-in: ") + error);
        cloudFolder = QStringLiteral("/Soak-%1-%2")
                          .arg(settings.seed)
                          .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
        sides[1] = std::make_unique<SoakCloudSide>(cloud, cloudFolder);
        jobDestination = cloudFolder;
        folds = true;
        QFile pem(work.filePath(QStringLiteral("cloud.pem")));
        if (!pem.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("cannot write the stand-in's certificate"));
        QList<QSslCertificate> certificates;
        cloud->call([&] { certificates = cloud->standIn()->caCertificates(); });
        for (const QSslCertificate &c : qAsConst(certificates))
            pem.write(c.toPem());
    } else {
        return fail(QStringLiteral("no such kind: ") + kind);
    }
    return true;
}

QProcessEnvironment SoakRun::Impl::childEnvironment() const
{
    SoakJob job;
    job.kind = settings.kind;
    // The same seed gives the same id, so a restarted child is given the same job again: seed 42
    // becomes {5a0c0000-0000-4000-8000-000000000042}, padded to twelve decimal digits.
    job.id =
        QUuid(QStringLiteral("{5a0c0000-0000-4000-8000-%1}").arg(settings.seed, 12, 10, QLatin1Char('0')))
            .toString();
    job.source = sourceRoot;
    job.destination = jobDestination;
    job.twoWay = result.twoWay;
    job.versions = result.versions;
    job.driveRoot = driveRoot;
    job.driveSerial = QStringLiteral("SOAK%1").arg(settings.seed);
    if (share) {
        job.host = share->host();
        job.port = share->port();
        job.share = share->share();
        job.user = share->user();
        job.password = share->password();
    }
    if (settings.kind == QLatin1String("vault"))
        job.password = VaultPassword;
    if (cloud) {
        cloud->call([&] { job.cloudBase = cloud->standIn()->baseUrl().toString(); });
        job.cloudCertificates = const_cast<QTemporaryDir &>(work).filePath(QStringLiteral("cloud.pem"));
        job.token = cloud->token();
    }
    job.log = logPath;
    job.engineLog = const_cast<QTemporaryDir &>(work).filePath(QStringLiteral("engine.log"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Puts the program's data folder on the chosen volume, which is how a full or cut disk reaches
    // the job's state.
    env.insert(QStringLiteral("XDG_DATA_HOME"), data);
    env.insert(QLatin1String(SoakJobVariable), QString::fromUtf8(job.encode()));
    return env;
}

bool SoakRun::Impl::ensureChild()
{
    if (childUp && child.running())
        return true;
    QString why;
    if (!child.start(childEnvironment(), errorsPath, &stateFile, &why))
        return fail(QStringLiteral("round %1: %2").arg(round).arg(why));
    childUp = true;
    return true;
}

void SoakRun::Impl::endChild(bool restart)
{
    if (!childUp)
        return;
    child.quit();
    childUp = false;
    if (restart) {
        ++result.restarts;
        note(QStringLiteral("restart"));
    }
}

// The counter in the first line makes the bytes unique in the run, which the oracle relies on to
// tell versions apart.
QByteArray SoakRun::Impl::newContent(int side, bool small)
{
    ++writes;
    QByteArray content = QStringLiteral("soak %1 version %2 side %3 round %4\n")
                             .arg(settings.seed)
                             .arg(writes)
                             .arg(side)
                             .arg(round)
                             .toUtf8();
    // Every version has a length of its own; one in eight is large enough
    // that a copy of it takes a while.
    const int length = !small && pick(0, 7) == 0 ? 100000 + writes + 4096 * pick(0, 300) : 64 + writes;
    content.reserve(length);
    // Filled up with random letters to the length: as the third write, a small content has 64 + 3
    // = 67 bytes, a large one between 100003 and 1328803.
    while (content.size() < length)
        content.append(char('a' + pick(0, 25)));
    return content;
}

qint64 SoakRun::Impl::nextSecond()
{
    // About one write in six keeps the second of the one before, so changes that a time stamp
    // cannot tell apart do occur.
    if (pick(0, 5) != 0)
        clock += pick(1, 3);
    return clock;
}

QString SoakRun::Impl::newName()
{
    static const char *const stems[] = {"notes", "report.final", "image", "data", ".hidden", "README"};
    static const char *const suffixes[] = {".txt", ".bin", "", ".doc"};
    return QStringLiteral("%1-%2%3")
        .arg(QLatin1String(stems[pick(0, 5)]))
        .arg(++names)
        .arg(QLatin1String(suffixes[pick(0, 3)]));
}

QString SoakRun::Impl::someFolder(const SoakTree &tree, bool allowRoot)
{
    QStringList folders = tree.folders.values();
    // A set has no fixed order; sorted, the same draw picks the same folder.
    folders.sort();
    // Empty means the root. Without allowRoot it means that there is no folder, and callers check
    // for that.
    if (folders.isEmpty() || (allowRoot && pick(0, 2) == 0))
        return QString();
    return folders.at(pick(0, folders.size() - 1));
}

SoakSide *SoakRun::Impl::userSide(int side)
{
    // On a share, one change in three comes from another computer.
    if (side == 1 && client && pick(0, 2) == 0)
        return client.get();
    return sides[side].get();
}

// One user's change: opens the side, reads its tree, draws an operation and tells the oracle what
// the side reports as done. The oracle gets the bytes the side found at that moment, not those of
// the tree read before, as the job may have changed them meanwhile. Each way out after begin() has
// to call end().
void SoakRun::Impl::userOperation(int side, bool during)
{
    SoakSide *s = userSide(side);
    SoakOracle &o = *theOracle;
    if (!s->begin())
        return;
    SoakTree tree;
    QString why;
    if (!s->read(&tree, &why)) {
        s->end();
        return;
    }
    QStringList files;
    for (auto it = tree.files.cbegin(); it != tree.files.cend(); ++it)
        files << it.key();
    // Shares in percent: 30 new files, 25 edits, 8 deletions, 12 renames, 7 new folders, 5 removed
    // and 4 renamed folders, 4 restores and 5 further edits. During a pass the restores turn into
    // edits. On a side without files each draw becomes a new file.
    const int op = pick(0, 99);
    const QString anyFile = files.isEmpty() ? QString() : files.at(pick(0, files.size() - 1));
    auto inFolder = [](const QString &folder, const QString &name) {
        return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
    };
    auto put = [&](const QString &rel, bool edit) {
        const bool small = s == client.get();
        const QByteArray bytes = newContent(side, small);
        // About half of the edits made on the source during a pass are written in place, where the
        // job can catch the file half done; the rest are whole writes.
        const SoakSide::Write how = edit && during && inPlaceAllowed && side == 0 && pick(0, 1) == 0
                                        ? SoakSide::Write::InPlace
                                        : SoakSide::Write::Whole;
        SoakSide::Put put;
        const bool done = s->put(rel, bytes, nextSecond(), how, &put);
        // Goes first, and even when the put failed: the job may have met these states, and wrote()
        // can link them as ancestors just when they are known.
        for (const QByteArray &state : qAsConst(put.through))
            o.passedThrough(side, rel, state, put.existed ? &put.replaced : nullptr);
        if (!done)
            return;
        if (put.removedInstead) {
            o.removed(side, rel, put.replaced);
            note(QStringLiteral("side %1 %2: removed (taken meanwhile) %3").arg(side).arg(s->name(), rel));
            return;
        }
        o.wrote(side, rel, bytes, put.existed ? &put.replaced : nullptr, put.through);
        note(QStringLiteral("side %1 %2: write v%3 %4%5")
                 .arg(side)
                 .arg(s->name())
                 .arg(writes)
                 .arg(rel, how == SoakSide::Write::InPlace ? QStringLiteral(" in place") : QString()));
    };
    if (op < 30 || anyFile.isEmpty()) {
        put(inFolder(someFolder(tree, true), newName()), false);
    } else if (op < 55) {
        put(anyFile, true);
    } else if (op < 63) {
        QByteArray bytes;
        if (s->remove(anyFile, &bytes)) {
            o.removed(side, anyFile, bytes);
            note(QStringLiteral("side %1 %2: delete %3").arg(side).arg(s->name(), anyFile));
        }
    } else if (op < 75) {
        // A rename, one in three of them only in case ("Notes-5.txt").
        QString to;
        if (op < 71) {
            to = inFolder(someFolder(tree, true), newName());
        } else {
            const int slash = anyFile.lastIndexOf(QLatin1Char('/'));
            QString leaf = anyFile.mid(slash + 1);
            // Flips the first letter of the leaf: "docs/notes-5.txt" becomes "docs/Notes-5.txt". A
            // name without a letter has no such rename, and the operation ends unused.
            const int letter = leaf.indexOf(QRegularExpression(QStringLiteral("[A-Za-z]")));
            if (letter < 0)
                return s->end();
            const QChar c = leaf.at(letter);
            leaf[letter] = c.isUpper() ? c.toLower() : c.toUpper();
            to = anyFile.left(slash + 1) + leaf;
        }
        QByteArray bytes;
        if (s->move(anyFile, to, &bytes)) {
            o.moved(side, anyFile, to, bytes);
            note(QStringLiteral("side %1 %2: rename %3 to %4").arg(side).arg(s->name(), anyFile, to));
        }
    } else if (op < 82) {
        const QString folder = inFolder(someFolder(tree, true), newName());
        if (s->makeFolder(folder))
            note(QStringLiteral("side %1 %2: new folder %3").arg(side).arg(s->name(), folder));
    } else if (op < 87) {
        const QString folder = someFolder(tree, false);
        QMap<QString, QByteArray> gone;
        if (!folder.isEmpty() && s->removeFolder(folder, &gone)) {
            // The paths in gone are relative to the folder. The files are reported one by one and
            // the folder after them, so that a one-way destination may lack it without a finding.
            for (auto it = gone.cbegin(); it != gone.cend(); ++it)
                o.removed(side, folder + QLatin1Char('/') + it.key(), it.value());
            o.folderGone(side, folder);
            note(QStringLiteral("side %1 %2: remove folder %3").arg(side).arg(s->name(), folder));
        }
    } else if (op < 91) {
        const QString folder = someFolder(tree, false);
        if (folder.isEmpty())
            return s->end();
        QString to = inFolder(someFolder(tree, true), newName());
        // In the vault a folder is renamed within its parent. A top folder has no slash, so
        // lastIndexOf() gives -1, qMax makes it 0 and the parent is the root.
        if (s == sides[1].get() && settings.kind == QLatin1String("vault"))
            to = inFolder(folder.left(qMax(0, folder.lastIndexOf(QLatin1Char('/')))), newName());
        QMap<QString, QByteArray> moved;
        if (to.startsWith(folder + QLatin1Char('/')) || !s->moveFolder(folder, to, &moved))
            return s->end();
        for (auto it = moved.cbegin(); it != moved.cend(); ++it)
            o.moved(side, folder + QLatin1Char('/') + it.key(), to + QLatin1Char('/') + it.key(), it.value());
        o.folderGone(side, folder);
        note(QStringLiteral("side %1 %2: rename folder %3 to %4").arg(side).arg(s->name(), folder, to));
    } else if (op < 95 && !during) {
        // The versions dialog's step.
        const QList<QPair<QString, int>> kept = s->versions();
        if (!kept.isEmpty()) {
            const QPair<QString, int> &v = kept.at(pick(0, kept.size() - 1));
            QByteArray restored;
            QByteArray live;
            bool hadLive = false;
            if (s->restore(v.first, v.second, &restored, &live, &hadLive)) {
                // Null when no live file stood there: the restored version then gets no new
                // ancestor and no other version stops being wanted.
                o.restored(side, v.first, restored, hadLive ? &live : nullptr);
                note(QStringLiteral("side %1 %2: restore version %3 of %4")
                         .arg(side)
                         .arg(s->name())
                         .arg(v.second)
                         .arg(v.first));
            }
        }
    } else {
        put(anyFile, true);
    }
    s->end();
}

// Makes a clash on purpose: one file present on both sides gets a different content on each before
// the next pass. Neither writer saw the other's version, so neither is an ancestor of the other
// and a conflict copy is justified.
void SoakRun::Impl::editOnBothSides()
{
    SoakTree a;
    SoakTree b;
    QString why;
    if (!sides[1]->begin())
        return;
    const bool read = sides[0]->read(&a, &why) && sides[1]->read(&b, &why);
    sides[1]->end();
    if (!read)
        return;
    QStringList both;
    for (auto it = a.files.cbegin(); it != a.files.cend(); ++it) {
        if (b.files.contains(it.key()))
            both << it.key();
    }
    if (both.isEmpty())
        return;
    const QString rel = both.at(pick(0, both.size() - 1));
    const int first = pick(0, 1);
    for (int side : {first, 1 - first}) {
        SoakSide *s = sides[side].get();
        if (!s->begin())
            continue;
        const QByteArray bytes = newContent(side, false);
        SoakSide::Put put;
        if (s->put(rel, bytes, nextSecond(), SoakSide::Write::Whole, &put) && !put.removedInstead) {
            theOracle->wrote(side, rel, bytes, put.existed ? &put.replaced : nullptr);
            note(QStringLiteral("side %1: edit on both sides v%2 %3").arg(side).arg(writes).arg(rel));
        }
        s->end();
    }
}

SoakRun::Impl::Plan SoakRun::Impl::planPass()
{
    Plan plan;
    const QString &f = settings.fault;
    // Changes while the pass runs, on a side a user may change then (the
    // vault is held by the job's program; the disk whose power is cut holds
    // what the users saved before).
    plan.during = pick(0, 2) == 0 && !cutDisk;
    const int dice = pick(0, 3);
    if (f == QLatin1String("kill") || f == QLatin1String("stop")) {
        if (dice == 0)
            plan.interrupt = f;
    } else if (f == QLatin1String("twice")) {
        // After one interruption the next pass is interrupted for certain, so the job has to
        // recover from a recovery that was itself cut short. pass() sets the counter back after
        // the second.
        if (interruptsInARow == 1 || dice == 0)
            plan.interrupt = pick(0, 1) ? QStringLiteral("kill") : QStringLiteral("stop");
    } else if (f == QLatin1String("cut") || f == QLatin1String("server")) {
        if (dice == 0)
            plan.interrupt = f;
    } else if (f == QLatin1String("full")) {
        // A place that is still full is not filled again; run() empties it in some later round or
        // before the final passes.
        if (!filled && dice == 0)
            plan.interrupt = f;
    }
    return plan;
}

bool SoakRun::Impl::readTrees(SoakTree *out)
{
    QString why;
    for (int s = 0; s < 2; ++s) {
        if (!sides[s]->read(&out[s], &why))
            return fail(QStringLiteral("round %1: %2").arg(round).arg(why));
    }
    return true;
}

// Runs one pass with its planned disturbance and records it for the oracle. False stops the run:
// on an error, or when a final pass hangs. An interrupted or refused pass, or an ordinary one that
// hangs, can still return true, as such passes are part of the test.
bool SoakRun::Impl::pass(bool final, const Plan &plan)
{
    if (!ensureChild())
        return false;
    ++result.passes;
    // Taken after ensureChild(), which sets stateFile, and before the order goes out.
    const QString before = identityOf(stateFile);
    QByteArray treesBefore[2];
    if (final) {
        SoakTree t[2];
        if (!readTrees(t))
            return false;
        treesBefore[0] = digest(t[0]);
        treesBefore[1] = digest(t[1]);
    }
    QElapsedTimer timer;
    timer.start();
    child.send("pass");
    QString interrupted;
    // The wait runs from 0 to the longest full pass so far, or 2 ms if that is more, so edits fall
    // at different points of the pass.
    if (plan.during) {
        ::usleep(useconds_t(timing(0, qMax(2000, longestPassUs))));
        ++result.duringEdits;
        const int side = pick(0, 1);
        if (side == 0 || settings.kind != QLatin1String("vault"))
            userOperation(side, true);
    }
    if (!plan.interrupt.isEmpty()) {
        ::usleep(useconds_t(timing(0, qMax(2000, longestPassUs))));
        // A program that is gone cannot be interrupted; interrupted stays empty and the end is
        // judged as unprovoked.
        if (child.running()) {
            interrupted = plan.interrupt;
            if (interrupted == QLatin1String("kill")) {
                child.kill();
                ++result.kills;
            } else if (interrupted == QLatin1String("stop")) {
                child.send("stop");
                ++result.stops;
            } else if (interrupted == QLatin1String("cut")) {
                cutDisk->cutPower();
                child.kill();
                ++result.cuts;
            } else if (interrupted == QLatin1String("server")) {
                if (share)
                    share->kill();
                if (cloud)
                    cloud->setOffline(true);
                ++result.serverKills;
            } else if (interrupted == QLatin1String("full")) {
                filled = fillThePlace();
                ++result.fills;
            }
        }
    }
    QList<QByteArray> lines;
    // Long enough for a pass of a loaded machine behind a server that
    // answers late.
    const Child::End end = child.awaitPass(600000, &lines);
    // The disk or server comes back once the wait for the pass is over, not during it, and before
    // the trees are read or the next pass starts.
    if (interrupted == QLatin1String("cut")) {
        child.reap();
        if (!cutDisk->restorePower())
            return fail(QStringLiteral("round %1: the disk did not come back after the cut: %2")
                            .arg(round)
                            .arg(cutDisk->why()));
    } else if (interrupted == QLatin1String("server")) {
        if (share) {
            QString error;
            share->stop();
            if (!share->start(&error))
                return fail(QStringLiteral("round %1: the share's server did not start again: %2")
                                .arg(round)
                                .arg(error));
        }
        if (cloud)
            cloud->setOffline(false);
    }
    SoakOracle::Pass record;
    record.final = final;
    record.label = QStringLiteral("round %1 pass %2%3")
                       .arg(round)
                       .arg(result.passes)
                       .arg(interrupted.isEmpty() ? QString() : QLatin1Char(' ') + interrupted);
    if (end == Child::End::Passed) {
        // The report reads "passed", the state, the lists as name=count with commas, and perhaps
        // "failed". From "passed 2 filesToCopyToSource=3,foldersToMakeOnSource=1" a two-way job
        // gets end 2 and work 4, a one-way job end 2 and work 0.
        const QList<QByteArray> words = lines.last().split(' ');
        record.end = words.value(1).toInt();
        record.saidFailed = words.value(3) == "failed";
        for (const QByteArray &item : words.value(2).split(',')) {
            const int eq = item.indexOf('=');
            if (eq < 0)
                continue;
            const QString list = QString::fromUtf8(item.left(eq));
            if (result.twoWay || !TowardsSource.contains(list))
                record.work += item.mid(eq + 1).toInt();
        }
        for (const QByteArray &l : qAsConst(lines)) {
            if (l.startsWith("proposed "))
                ++record.proposals;
        }
    } else if (end == Child::End::Refused) {
        ++result.refused;
        note(QStringLiteral("pass refused: ") + QString::fromUtf8(lines.value(lines.size() - 1)));
    } else if (end == Child::End::Died && interrupted != QLatin1String("kill") &&
               interrupted != QLatin1String("cut") && (child.reap(), child.crashed())) {
        // Nothing killed it: the program crashed (or a sanitizer stopped it).
        QFile errors(errorsPath);
        // Reached when the program ended with a failure that no kill or cut explains; reap() runs
        // before crashed() because the exit status is known once it has ended. The last 600 bytes
        // of its error output go into the message.
        QByteArray tail;
        if (errors.open(QIODevice::ReadOnly))
            tail = errors.readAll().right(600);
        return fail(QStringLiteral("round %1: the job's program ended by itself: %2")
                        .arg(round)
                        .arg(QString::fromLocal8Bit(tail)));
    } else if (end == Child::End::Hung) {
        // A stuck program is killed so that the next pass gets a new one; the record keeps -1 as
        // its end.
        child.kill();
        childUp = false;
        note(QStringLiteral("a pass never ended"));
        record.label += QStringLiteral(" (never ended)");
    }
    record.stateWritten = identityOf(stateFile) != before;
    // Kills and stops add up; a cut, another fault or an undisturbed pass sets the count to 0, and
    // so does the second in a row. With "twice" that gives one interruption by chance, one planned
    // for certain, then chance again.
    if (!interrupted.isEmpty() && interrupted != QLatin1String("full") &&
        interrupted != QLatin1String("server"))
        interruptsInARow = interrupted == QLatin1String("cut") ? 0 : interruptsInARow + 1;
    else
        interruptsInARow = 0;
    if (interruptsInARow >= 2)
        interruptsInARow = 0;
    if (interrupted.isEmpty() && end == Child::End::Passed)
        longestPassUs = qMax(longestPassUs, int(timer.nsecsElapsed() / 1000));
    if (final && end == Child::End::Passed) {
        SoakTree t[2];
        if (!readTrees(t))
            return false;
        record.treesChanged = digest(t[0]) != treesBefore[0] || digest(t[1]) != treesBefore[1];
    }
    note(QStringLiteral("%1: %2").arg(
        record.label, QString::fromUtf8(lines.isEmpty() ? QByteArray("(no report)") : lines.last())));
    theOracle->passed(record);
    if (!child.running())
        childUp = false;
    // No error is set here: the run goes on to check(), where the hung pass shows up as unsettled.
    if (end == Child::End::Hung && final)
        return false;
    return true;
}

SoakResult SoakRun::Impl::run()
{
    if (!setUp())
        return result;
    // Before a power cut the first pass is long enough for the cut to
    // fall inside it, as a first copy of a whole tree is.
    const int first = cutDisk ? 150 : 12;
    for (int i = 0; i < first; ++i)
        userOperation(0, false);
    for (int i = 0; i < 4; ++i)
        userOperation(1, false);
    // The first pass is left undisturbed, so later faults meet a job that has already run once;
    // with a cut disk it too can be hit.
    if (!pass(false, cutDisk ? planPass() : Plan()))
        return result;
    const QString &f = settings.fault;
    for (round = 1; round <= settings.rounds; ++round) {
        // A vault is changed by its other program while the job's program
        // has let it go.
        const bool vault = settings.kind == QLatin1String("vault");
        if ((f == QLatin1String("restart") && pick(0, 1) == 0) || (vault && pick(0, 1) == 0))
            endChild(true);
        for (int side = 0; side < 2; ++side) {
            const int ops = pick(0, 4);
            for (int k = 0; k < ops; ++k)
                userOperation(side, false);
        }
        const int conflicts = pick(0, 2);
        for (int k = 0; k < conflicts; ++k)
            editOnBothSides();
        // Room comes back in about half of the rounds, so several passes in a row may run against
        // a full disk.
        if (filled && pick(0, 1) == 0) {
            filled = false;
            emptyThePlace();
            note(QStringLiteral("the full disk has room again"));
        }
        if (!pass(false, planPass()))
            return result;
    }
    if (filled) {
        emptyThePlace();
        filled = false;
    }
    round = settings.rounds + 1;
    // The final passes, until two in a row have nothing to do.
    int quietInARow = 0;
    // Stops early after two quiet passes, the same test the oracle applies; eight is the limit for
    // a job that does not settle. A pass that is not quiet sets the count back: quiet, busy,
    // quiet, quiet takes four.
    for (int i = 0; i < 8 && quietInARow < 2; ++i) {
        if (!pass(true, Plan()))
            break;
        const SoakOracle::Pass &last = theOracle->passes.last();
        const bool quiet = last.end == 2 && last.work == 0 && last.proposals == 0 && !last.treesChanged;
        quietInARow = quiet ? quietInARow + 1 : 0;
    }
    // The program must be gone before the trees are read for the last time, so that it changes
    // nothing under the reading.
    endChild(false);
    if (!readTrees(trees))
        return result;
    result.counts = theOracle->check(trees);
    // Logs are kept for a run that failed, in a folder named after kind, fault and seed; the
    // temporary folder goes with the run.
    if (!result.ok() && !settings.keep.isEmpty()) {
        const QString to =
            settings.keep + QStringLiteral("/%1-%2-%3").arg(settings.kind, settings.fault).arg(settings.seed);
        QDir().mkpath(to);
        for (const QString &name :
             {QStringLiteral("soak.log"), QStringLiteral("errors.log"), QStringLiteral("engine.log")}) {
            // QFile::copy() does not overwrite, so files from an earlier run of the same seed are
            // removed first.
            QFile::remove(to + QLatin1Char('/') + name);
            QFile::copy(work.filePath(name), to + QLatin1Char('/') + name);
        }
        QFile findings(to + QStringLiteral("/findings.txt"));
        if (findings.open(QIODevice::WriteOnly))
            findings.write((result.line() + QLatin1Char('\n') +
                            result.counts.details.join(QLatin1Char('\n')) + QLatin1Char('\n'))
                               .toUtf8());
    }
    return result;
}

SoakRun::SoakRun(const SoakSettings &settings, SoakServers &servers)
    : d(std::make_unique<Impl>(settings, servers))
{
}

SoakRun::~SoakRun() = default;

SoakResult SoakRun::run()
{
    return d->run();
}

const SoakOracle &SoakRun::oracle() const
{
    // Needs a run() that got through setUp(); before that there is no oracle to refer to. The
    // reference is good while the SoakRun lives.
    return *d->theOracle;
}

const SoakTree *SoakRun::finalTrees() const
{
    // Points to two trees, source then destination, owned by this object; they are empty until
    // run() reads them at its end.
    return d->trees;
}
