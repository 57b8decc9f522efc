// The soak of two-way jobs, onto a local folder, onto a folder of a share
// on the suite's real Samba server and into a vault: rounds of random edits,
// additions, deletions, renames and new or removed folders by simulated
// users on both sides (on the share, directly in the folder behind it; in
// the vault, through its library), each round followed by a pass that runs in a child
// process and is killed with SIGKILL at a random moment about one time in four. An oracle follows which
// versions the users still want: every version a user wrote and did not later overwrite or delete must
// survive somewhere (in place, as a conflict copy or in the trash when the job keeps versions). At the end,
// after passes that are not killed, nothing wanted is lost, no temporary file is left and the two trees hold
// the same.
//
// The short run is part of the suite; scripts/soak.sh runs the long one
// (TANDREL_SOAK_ROUNDS, TANDREL_SOAK_SEEDS, TANDREL_SOAK_REPORT,
// TANDREL_SOAK_KINDS: any of "local", "share" and "vault", comma separated).
//
// The child is this executable started with "--soak-child": it runs one pass
// of the job on a real engine thread, allows every deletion it proposes and
// waits until the answers are carried out.

#include "engine/SyncEngine.h"
#include "support/EngineFixture.h"
#include "support/SambaServer.h"
#include "support/VaultFixture.h"

#include "core/TempNames.h"
#include "remote/vault/VaultFileUtils.h"
#include "vault/VaultAPI.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const childFlag = "--soak-child";
// The vault a child's job goes to: its folder and password, one a line.
const char *const vaultVariable = "TANDREL_SOAK_VAULT";
// The share a child's job goes to: host, share, user, password, port and
// folder, one a line (the password stays off the command line).
const char *const shareVariable = "TANDREL_SOAK_SHARE";

QString orgName()
{
    return QStringLiteral("XEL Security");
}

// The child: one pass, every deletion allowed. Exit 0 after a completed
// pass, 3 when the engine refused to run one (the reason on stderr).
int childMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(orgName());
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    registerSyncTypes();
    const QStringList args = app.arguments();
    if (args.size() < 6)
        return 2;
    const int versions = args.at(5).toInt();
    SyncEntry job;
    job.id = QUuid(args.at(2));
    job.name = QStringLiteral("soak");
    job.sourcePath = args.at(3);
    job.destinationKind = DestinationKind::LocalFolder;
    job.destinationPath = args.at(4);
    const QStringList vault = qEnvironmentVariable(vaultVariable).split(QLatin1Char('\n'));
    if (vault.size() == 2) {
        job.destinationKind = DestinationKind::Vault;
        job.destinationPath = vault.at(0);
        job.destinationOptions.insert(DestinationOption::Password, vault.at(1));
    }
    const QStringList share = qEnvironmentVariable(shareVariable).split(QLatin1Char('\n'));
    if (share.size() == 6) {
        job.destinationKind = DestinationKind::SmbShare;
        job.destinationPath = share.at(5);
        job.destinationOptions.insert(DestinationOption::ServerName, share.at(0));
        job.destinationOptions.insert(DestinationOption::ShareName, share.at(1));
        job.destinationOptions.insert(DestinationOption::UserName, share.at(2));
        job.destinationOptions.insert(DestinationOption::Password, share.at(3));
        job.destinationOptions.insert(DestinationOption::SmbPort, share.at(4).toInt());
    }
    job.trigger = SyncTrigger::Manual;
    job.allowChangesBackToSource = true;
    job.allowDeletionsOnDestination = true;
    job.keepVersionsOnSource = versions > 0;
    job.keepVersionsOnDestination = versions > 0;
    job.sourceVersions = versions;
    job.destinationVersions = versions;

    auto *engine = new SyncEngine(job);
    QThread thread;
    engine->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, engine, &SyncEngine::onStarted);
    QObject::connect(&thread, &QThread::finished, engine, &QObject::deleteLater);
    QObject::connect(&thread, &QThread::finished, engine, &SyncEngine::onFinished);
    QObject receiver;
    int ended = 0;
    int settled = 0;
    int answered = 0;
    QObject::connect(
        engine, &SyncEngine::promptDeletes, &receiver,
        [&](QList<DeleteRequest> proposed) {
            for (DeleteRequest &r : proposed)
                r.skip = 0;
            answered += proposed.size();
            QMetaObject::invokeMethod(engine, "onAnswerDeletes", Qt::QueuedConnection,
                                      Q_ARG(QList<DeleteRequest>, proposed));
        },
        Qt::QueuedConnection);
    QObject::connect(
        engine, &SyncEngine::passFinished, &receiver, [&](int) { ++ended; }, Qt::QueuedConnection);
    QObject::connect(
        engine, &SyncEngine::deletionsSettled, &receiver, [&] { ++settled; }, Qt::QueuedConnection);
    thread.start();
    QMetaObject::invokeMethod(
        engine, [] {}, Qt::BlockingQueuedConnection);

    std::fputs("go\n", stdout);
    std::fflush(stdout);
    // The direct pass runs inside the slot, so it has ended (or was refused)
    // when the call returns.
    QMetaObject::invokeMethod(engine, "onStart_clicked", Qt::BlockingQueuedConnection);
    QCoreApplication::processEvents();
    int result = 0;
    if (ended == 0) {
        QString why;
        QMetaObject::invokeMethod(
            engine, [&] { why = engine->unavailableReason(); }, Qt::BlockingQueuedConnection);
        std::fprintf(stderr, "pass refused: %s\n", qPrintable(why));
        result = 3;
    } else if (answered > 0) {
        const int before = settled;
        QMetaObject::invokeMethod(engine, "flushState", Qt::QueuedConnection);
        while (settled == before)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    thread.quit();
    thread.wait();
    std::fprintf(stdout, "done %d\n", answered);
    std::fflush(stdout);
    return result;
}

int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

QList<quint32> envSeeds(const QList<quint32> &fallback)
{
    QList<quint32> seeds;
    for (const QString &s :
         qEnvironmentVariable("TANDREL_SOAK_SEEDS").split(QLatin1Char(','), Qt::SkipEmptyParts))
        seeds.append(s.trimmed().toUInt());
    return seeds.isEmpty() ? fallback : seeds;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool isTrash(const QString &rel)
{
    return rel == TrashFolderName || rel.startsWith(TrashFolderName + QLatin1Char('/'));
}

// Entries of a tree as a user sees them (trash left out), relative paths.
struct Listing
{
    QStringList files;
    QStringList folders;
};

Listing list(const QString &root)
{
    Listing l;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = path.mid(root.size() + 1);
        if (isTrash(rel) || isTemporaryCopyName(it.fileName()))
            continue;
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink())
            l.folders.append(rel);
        else
            l.files.append(rel);
    }
    l.files.sort();
    l.folders.sort();
    return l;
}

// One simulated run: two sides, the users' edits, the child passes and the
// oracle of wanted versions.
class Soak
{
public:
    // Odd seeds keep versions (many, so none falls off the end), even
    // seeds keep none: then only the files in place and the conflict copies
    // hold what the users want. A share keeps no versions. With a server,
    // the destination is a folder of its share.
    enum class Kind
    {
        Local,
        Share,
        Vault
    };
    // A vault is edited by the users through a local mirror: before each
    // pass the library carries the mirror's changes into the vault, after
    // it the mirror is made what the vault holds.
    Soak(quint32 seed, int rounds, Kind kind, SambaServer *server = nullptr)
        : rng(seed), seed(seed), rounds(rounds), versions(seed % 2 && kind == Kind::Local ? 30 : 0),
          kind(kind), server(server)
    {
    }

    bool setUp()
    {
        if (!work.isValid())
            return false;
        roots[0] = work.path() + QStringLiteral("/source");
        roots[1] = work.path() + QStringLiteral("/destination");
        if (server) {
            shareFolder = QStringLiteral("soak-%1-%2")
                              .arg(seed)
                              .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
            if (!server->makeFolder(shareFolder))
                return false;
            roots[1] = server->sharePath() + QLatin1Char('/') + shareFolder;
        }
        if (kind == Kind::Vault) {
            vaultFolder = work.path() + QStringLiteral("/vault");
            QByteArray key(128, '\0');
            for (int i = 0; i < key.size(); ++i)
                key[i] = char(29 + i * 7);
            VaultFixture::writeVault(vaultFolder, vaultPassword(), key, 1, {}, QStringLiteral("soak"));
            if (!QFileInfo(vaultFolder).isDir())
                return false;
        }
        data = work.path() + QStringLiteral("/data");
        jobId = QUuid::createUuid().toString();
        // A simulated clock in the past: every write gets its own second or
        // shares one with the previous write (sizes always differ).
        clock = QDateTime::currentSecsSinceEpoch() - 30 * 24 * 3600;
        return QDir().mkpath(roots[0]) && QDir().mkpath(roots[1]) && QDir().mkpath(data);
    }

    // The whole run; false with `failure` set when a check failed.
    bool run()
    {
        for (int i = 0; i < 12; ++i)
            writeNew(0);
        for (int i = 0; i < 4; ++i)
            writeNew(1);
        handOverShareFolder();
        if (!pass(false))
            return false;
        for (round = 1; round <= rounds; ++round) {
            for (int side = 0; side < 2; ++side) {
                const int ops = pick(0, 4);
                for (int k = 0; k < ops; ++k)
                    userOperation(side);
            }
            // Both users edit the same files between two passes.
            const int conflicts = pick(0, 2);
            for (int k = 0; k < conflicts; ++k)
                editOnBothSides();
            handOverShareFolder();
            const bool kill = pick(0, 3) == 0 && killing;
            if (!pass(kill))
                return false;
        }
        round = rounds + 1;
        // Passes that are not killed until nothing is left to do.
        for (int i = 0; i < 4; ++i) {
            if (!pass(false))
                return false;
        }
        return check();
    }

    QString failure;
    int lost = 0;
    int kills = 0;
    int passes = 0;
    int leftovers = 0;
    QStringList lostNames;

private:
    int pick(int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); }

    // What the user wrote in the folder behind the share belongs to the
    // share's user, so the server can replace and remove it as another
    // computer's edits.
    void handOverShareFolder()
    {
        if (!server)
            return;
        const struct passwd *pw = ::getpwnam(server->user().toLocal8Bit().constData());
        if (!pw)
            return;
        shareOwner = pw->pw_uid;
        shareGroup = pw->pw_gid;
        ::nftw(
            QFile::encodeName(roots[1]).constData(),
            [](const char *path, const struct stat *, int, struct FTW *) {
                // A file removed meanwhile needs no owner.
                const int changed = ::lchown(path, shareOwner, shareGroup);
                Q_UNUSED(changed);
                return 0;
            },
            16, FTW_PHYS);
    }

    QByteArray newContent(int side)
    {
        ++writes;
        QByteArray content = QStringLiteral("soak %1 version %2 side %3 round %4\n")
                                 .arg(seed)
                                 .arg(writes)
                                 .arg(side)
                                 .arg(round)
                                 .toUtf8();
        // Every version has a size of its own, so two versions written in
        // the same second still differ in size.
        const int length = 64 + writes;
        while (content.size() < length)
            content.append(char('a' + pick(0, 25)));
        return content;
    }

    qint64 nextSecond()
    {
        if (pick(0, 5) != 0)
            clock += pick(1, 3);
        return clock;
    }

    bool writeAt(int side, const QString &rel, const QByteArray &content)
    {
        const QString path = roots[side] + QLatin1Char('/') + rel;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
            return false;
        file.close();
        const qint64 s = nextSecond();
        struct timespec times[2];
        times[0].tv_sec = time_t(s);
        times[0].tv_nsec = 0;
        times[1] = times[0];
        ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
        wanted.insert(content, QStringLiteral("%1:%2").arg(side).arg(rel));
        note(side, QStringLiteral("write v%1").arg(writes), rel);
        return true;
    }

    // A version the user removes from view: overwritten or deleted.
    void discard(int side, const QString &rel)
    {
        wanted.remove(readAll(roots[side] + QLatin1Char('/') + rel));
    }

    QString newName()
    {
        static const char *const stems[] = {"notes", "report.final", "image", "data", ".hidden", "README"};
        static const char *const suffixes[] = {".txt", ".bin", "", ".doc"};
        return QStringLiteral("%1-%2%3")
            .arg(QLatin1String(stems[pick(0, 5)]))
            .arg(++names)
            .arg(QLatin1String(suffixes[pick(0, 3)]));
    }

    QString someFolder(int side, bool allowRoot)
    {
        const Listing l = list(roots[side]);
        if (l.folders.isEmpty() || (allowRoot && pick(0, 2) == 0))
            return QString();
        return l.folders.at(pick(0, l.folders.size() - 1));
    }

    QString inFolder(const QString &folder, const QString &name)
    {
        return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
    }

    void writeNew(int side) { writeAt(side, inFolder(someFolder(side, true), newName()), newContent(side)); }

    // What the users did, for the message of a failure.
    void note(int side, const QString &what, const QString &rel)
    {
        history.append(QStringLiteral("round %1 side %2 %3: %4").arg(round).arg(side).arg(what, rel));
    }

    void editOnBothSides()
    {
        const Listing a = list(roots[0]);
        const Listing b = list(roots[1]);
        QStringList both;
        for (const QString &f : a.files) {
            if (b.files.contains(f))
                both.append(f);
        }
        if (both.isEmpty())
            return;
        const QString rel = both.at(pick(0, both.size() - 1));
        const int first = pick(0, 1);
        for (int side : {first, 1 - first}) {
            discard(side, rel);
            writeAt(side, rel, newContent(side));
        }
    }

    void userOperation(int side)
    {
        const Listing l = list(roots[side]);
        const int op = pick(0, 99);
        const QString anyFile = l.files.isEmpty() ? QString() : l.files.at(pick(0, l.files.size() - 1));
        if (op < 30 || anyFile.isEmpty()) {
            writeNew(side);
        } else if (op < 60) {
            discard(side, anyFile);
            writeAt(side, anyFile, newContent(side));
        } else if (op < 70) {
            discard(side, anyFile);
            QFile::remove(roots[side] + QLatin1Char('/') + anyFile);
            note(side, QStringLiteral("delete"), anyFile);
        } else if (op < 80) {
            const QString to = inFolder(someFolder(side, true), newName());
            QFile::rename(roots[side] + QLatin1Char('/') + anyFile, roots[side] + QLatin1Char('/') + to);
            note(side, QStringLiteral("rename to ") + to, anyFile);
        } else if (op < 90) {
            QDir().mkpath(roots[side] + QLatin1Char('/') + inFolder(someFolder(side, true), newName()));
        } else if (op < 95) {
            const QString folder = someFolder(side, false);
            if (folder.isEmpty())
                return writeNew(side);
            for (const QString &f : l.files) {
                if (f.startsWith(folder + QLatin1Char('/')))
                    discard(side, f);
            }
            QDir(roots[side] + QLatin1Char('/') + folder).removeRecursively();
            note(side, QStringLiteral("remove folder"), folder);
        } else {
            // A folder moves with everything in it.
            const QString folder = someFolder(side, false);
            if (folder.isEmpty())
                return writeNew(side);
            const QString to = inFolder(someFolder(side, true), newName());
            if (to == folder || to.startsWith(folder + QLatin1Char('/')))
                return;
            QDir().rename(roots[side] + QLatin1Char('/') + folder, roots[side] + QLatin1Char('/') + to);
            note(side, QStringLiteral("rename folder to ") + to, folder);
        }
    }

    static QString vaultPassword() { return QStringLiteral("soak vault password"); }

    // Every file (path -> size and second) and folder of the vault, below
    // folder; temporary names counted apart.
    struct VaultListing
    {
        QHash<QString, QPair<qint64, qint64>> files;
        QStringList folders;
        int temporaries = 0;
    };
    static bool listVault(VaultHandle vault, const QString &folder, VaultListing *out)
    {
        VaultEntryInfo *entries = nullptr;
        unsigned int count = 0;
        if (vapiGetDirectoryList(vault,
                                 (folder.isEmpty() ? QByteArray("/") : ("/" + folder).toUtf8()).constData(),
                                 &entries, &count) != 0) {
            std::free(entries);
            return false;
        }
        QStringList below;
        for (unsigned int i = 0; i < count; ++i) {
            const QString name = VaultFileUtils::entryName(entries[i]);
            const QString rel = folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
            if (isTemporaryCopyName(name))
                ++out->temporaries;
            else if (entries[i].isFolder)
                below << rel;
            else
                out->files.insert(rel, qMakePair(qint64(entries[i].size),
                                                 VaultFileUtils::entryTime(entries[i]).toSecsSinceEpoch()));
        }
        std::free(entries);
        for (const QString &sub : qAsConst(below)) {
            out->folders << sub;
            if (!listVault(vault, sub, out))
                return false;
        }
        return true;
    }

    // The users' edits of the mirror, carried into the vault by its library.
    bool pushToVault()
    {
        VaultHandle vault = nullptr;
        if (vapiOpenVaultForWriting(&vault, QFile::encodeName(vaultFolder).constData(),
                                    vaultPassword().toUtf8().constData()) != 0)
            return fail(QStringLiteral("vault does not open for the users' edits"));
        VaultListing inVault;
        bool ok = listVault(vault, QString(), &inVault);
        {
            VaultFileUtils utils(vault);
            const Listing mirror = list(roots[1]);
            for (const QString &folder : mirror.folders) {
                if (!inVault.folders.contains(folder))
                    ok = utils.mkPath(QStringLiteral("/") + folder) && ok;
            }
            for (const QString &file : mirror.files) {
                const QFileInfo local(roots[1] + QLatin1Char('/') + file);
                const auto it = inVault.files.constFind(file);
                if (it != inVault.files.cend() && it->first == local.size() &&
                    it->second == local.lastModified().toSecsSinceEpoch())
                    continue;
                ok = utils.copyToVault(local.filePath(), QStringLiteral("/") + file, nullptr) == 0 && ok;
            }
            for (auto it = inVault.files.cbegin(); it != inVault.files.cend(); ++it) {
                if (!mirror.files.contains(it.key()))
                    ok = utils.remove(QStringLiteral("/") + it.key()) && ok;
            }
            QStringList gone;
            for (const QString &folder : qAsConst(inVault.folders)) {
                if (!mirror.folders.contains(folder))
                    gone << folder;
            }
            std::sort(gone.begin(), gone.end(),
                      [](const QString &a, const QString &b) { return a.size() > b.size(); });
            for (const QString &folder : qAsConst(gone))
                ok = utils.removePath(QStringLiteral("/") + folder) && ok;
            ok = utils.saveNow() && ok;
        }
        vapiCloseVault(vault);
        return ok || fail(QStringLiteral("round %1: the users' edits did not reach the vault").arg(round));
    }

    // The mirror made what the vault holds now.
    bool pullFromVault()
    {
        VaultHandle vault = nullptr;
        if (vapiOpenVault(&vault, QFile::encodeName(vaultFolder).constData(),
                          vaultPassword().toUtf8().constData()) != 0)
            return fail(QStringLiteral("vault does not open to be read"));
        VaultListing inVault;
        bool ok = listVault(vault, QString(), &inVault);
        vaultTemporaries = inVault.temporaries;
        QDir(roots[1]).removeRecursively();
        ok = QDir().mkpath(roots[1]) && ok;
        for (const QString &folder : qAsConst(inVault.folders))
            ok = QDir().mkpath(roots[1] + QLatin1Char('/') + folder) && ok;
        {
            VaultFileUtils utils(vault);
            for (auto it = inVault.files.cbegin(); it != inVault.files.cend(); ++it)
                ok = utils.copyFromVault(QStringLiteral("/") + it.key(),
                                         roots[1] + QLatin1Char('/') + it.key(), nullptr) == 0 &&
                     ok;
        }
        vapiCloseVault(vault);
        return ok || fail(QStringLiteral("round %1: the vault could not be read whole").arg(round));
    }

    bool pass(bool kill)
    {
        if (kind == Kind::Vault && !pushToVault())
            return false;
        const bool ran = runChild(kill);
        return kind == Kind::Vault ? pullFromVault() && ran : ran;
    }

    bool runChild(bool kill)
    {
        ++passes;
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), data);
        if (kind == Kind::Vault)
            env.insert(QLatin1String(vaultVariable),
                       QStringList{vaultFolder, vaultPassword()}.join(QLatin1Char('\n')));
        if (server)
            env.insert(QLatin1String(shareVariable),
                       QStringList{server->host(), server->share(), server->user(), server->password(),
                                   QString::number(server->port()), shareFolder}
                           .join(QLatin1Char('\n')));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QLatin1String(childFlag), jobId, roots[0], roots[1], QString::number(versions)});
        if (!child.waitForStarted(30000))
            return fail(QStringLiteral("child did not start"));
        QByteArray out;
        while (!out.contains("go\n")) {
            if (!child.waitForReadyRead(60000))
                return fail(QStringLiteral("child did not begin its pass: ") + child.readAllStandardError());
            out += child.readAllStandardOutput();
        }
        QElapsedTimer timer;
        timer.start();
        if (kill) {
            // Somewhere inside a pass: up to the longest pass seen so far.
            // Drawn apart from the users' edits, whose sequence must not
            // depend on how long passes take.
            const int delay = std::uniform_int_distribution<int>(0, qMax(2000, longestPassUs))(killClock);
            ::usleep(useconds_t(delay));
            if (child.state() == QProcess::Running) {
                child.kill();
                ++kills;
            }
        }
        if (!child.waitForFinished(120000))
            return fail(QStringLiteral("pass did not end"));
        history.append(
            QStringLiteral("round %1 pass%2")
                .arg(round)
                .arg(child.exitStatus() == QProcess::CrashExit ? QStringLiteral(" killed") : QString()));
        if (!kill && child.exitStatus() == QProcess::NormalExit) {
            longestPassUs = qMax(longestPassUs, int(timer.nsecsElapsed() / 1000));
            if (child.exitCode() != 0)
                return fail(QStringLiteral("round %1: %2")
                                .arg(round)
                                .arg(QString::fromLocal8Bit(child.readAllStandardError())));
        }
        return true;
    }

    bool check()
    {
        QSet<QByteArray> found;
        for (const QString &root : roots) {
            QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                if (isTemporaryCopyName(it.fileName())) {
                    ++leftovers;
                    continue;
                }
                if (!it.fileInfo().isSymLink())
                    found.insert(readAll(path));
            }
        }
        for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
            if (!found.contains(it.key())) {
                ++lost;
                lostNames.append(it.value() + QLatin1Char(' ') +
                                 QString::fromUtf8(it.key().left(it.key().indexOf('\n'))));
            }
        }
        const QStringList differ = EngineFixture::contentDifferences(roots[0], roots[1]);
        QStringList problems;
        if (lost > 0) {
            problems << QStringLiteral("%1 wanted versions lost: %2")
                            .arg(lost)
                            .arg(lostNames.join(QLatin1String("; ")));
            if (qEnvironmentVariableIsSet("TANDREL_SOAK_HISTORY"))
                problems << history;
        }
        leftovers += vaultTemporaries;
        if (leftovers > 0)
            problems << QStringLiteral("%1 temporary files left").arg(leftovers);
        if (!differ.isEmpty())
            problems << QStringLiteral("trees differ: ") + differ.join(QLatin1String(", "));
        if (problems.isEmpty())
            return true;
        return fail(problems.join(QLatin1String("\n")));
    }

    bool fail(const QString &why)
    {
        failure = QStringLiteral("seed %1: ").arg(seed) + why;
        return false;
    }

    std::mt19937 rng;
    std::mt19937 killClock{rng()};
    quint32 seed;
    int rounds;
    int versions;
    Kind kind;
    SambaServer *server = nullptr;
    QString shareFolder;
    QString vaultFolder;
    // Temporary names the last read of the vault found.
    int vaultTemporaries = 0;
    static inline uid_t shareOwner = 0;
    static inline gid_t shareGroup = 0;
    // TANDREL_SOAK_KILLS=0 runs the same rounds without kills, to tell the
    // faults of a killed pass from those of a plain one.
    const bool killing = qEnvironmentVariable("TANDREL_SOAK_KILLS") != QLatin1String("0");
    int round = 0;
    QTemporaryDir work;
    QString roots[2];
    QString data;
    QString jobId;
    qint64 clock = 0;
    int writes = 0;
    int names = 0;
    int longestPassUs = 0;
    QStringList history;
    // Content of every version still wanted -> where it was written.
    QHash<QByteArray, QString> wanted;
};

} // namespace

class tst_Soak : public QObject
{
    Q_OBJECT

private slots:
    void killedPassesLoseNothing_data();
    void killedPassesLoseNothing();
    void cleanupTestCase();

private:
    SambaServer server;
};

void tst_Soak::killedPassesLoseNothing_data()
{
    const QStringList kinds = qEnvironmentVariable("TANDREL_SOAK_KINDS", QStringLiteral("local,share,vault"))
                                  .split(QLatin1Char(','), Qt::SkipEmptyParts);
    QTest::addColumn<int>("kind");
    if (kinds.contains(QStringLiteral("local")))
        QTest::newRow("local folder") << int(Soak::Kind::Local);
    if (kinds.contains(QStringLiteral("share")))
        QTest::newRow("folder of a share") << int(Soak::Kind::Share);
    if (kinds.contains(QStringLiteral("vault")))
        QTest::newRow("vault") << int(Soak::Kind::Vault);
}

void tst_Soak::killedPassesLoseNothing()
{
    QFETCH(int, kind);
    const bool onShare = kind == int(Soak::Kind::Share);
    if (onShare) {
        if (!SambaServer::isInstalled())
            QSKIP("smbd is not installed: the share's soak needs a real Samba server");
        QString error;
        if (!server.isRunning())
            QVERIFY2(server.start(&error), qPrintable(error));
    }
    const int rounds = envInt("TANDREL_SOAK_ROUNDS", 12);
    const QString reportPath = qEnvironmentVariable("TANDREL_SOAK_REPORT");
    QStringList failures;
    // The short run: one seed with versions and one without locally, one
    // seed on the share and in the vault, whose passes are slower.
    for (quint32 seed : envSeeds(kind == int(Soak::Kind::Local) ? QList<quint32>{4, 7} : QList<quint32>{4})) {
        Soak soak(seed, rounds, Soak::Kind(kind), onShare ? &server : nullptr);
        QVERIFY(soak.setUp());
        const bool ok = soak.run();
        if (!ok)
            failures << soak.failure;
        if (!reportPath.isEmpty()) {
            QFile report(reportPath);
            if (report.open(QIODevice::Append)) {
                report.write(QStringLiteral(
                                 "kind=%1 seed=%2 rounds=%3 passes=%4 kills=%5 lost=%6 leftovers=%7 ok=%8\n")
                                 .arg(QStringList{"local", "share", "vault"}.value(kind))
                                 .arg(seed)
                                 .arg(rounds)
                                 .arg(soak.passes)
                                 .arg(soak.kills)
                                 .arg(soak.lost)
                                 .arg(soak.leftovers)
                                 .arg(ok ? 1 : 0)
                                 .toUtf8());
            }
        }
    }
    if (!failures.isEmpty())
        QFAIL(qPrintable(failures.join(QLatin1String("\n"))));
}

void tst_Soak::cleanupTestCase()
{
    server.stop();
}

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], childFlag) == 0)
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    tst_Soak test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_soak.moc"
