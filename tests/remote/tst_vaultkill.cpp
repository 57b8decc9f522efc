// Crash safety of a real vault: a forked child process replaces files,
// creates and removes a folder tree through the engine's vault file
// operations, saving after every change or in batches, and is killed with
// SIGKILL at a random moment. The vault is then opened and
// every item read: each one reads back whole, with its content from a step
// that may have reached the disk (the last one saved up to the one under way),
// or is absent only where one of those steps left it absent. At the end an
// open for writing leaves no file on disk that no index names.
//
// Steps are numbered; step s replaces /f(s % 5), except every third step,
// which creates /dir with two files or removes it, alternately. Every step is
// a function of its number alone, so a child can start at any step whatever
// the vault holds, and the parent can say what each item may hold.

#include "core/Logger.h"
#include "remote/vault/VaultFileUtils.h"
#include "support/VaultFixture.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
const QString Password = QStringLiteral("kill me softly");
constexpr int RootFiles = 5;
constexpr int Absent = -1;

QByteArray masterKey()
{
    QByteArray k(128, '\0');
    for (int i = 0; i < 128; ++i)
        k[i] = char(3 + i * 37);
    return k;
}

bool isFolderStep(int step)
{
    return step % 3 == 2;
}

bool folderStepCreates(int step)
{
    return (step / 3) % 2 == 0;
}

QString rootFileOf(int step)
{
    return QStringLiteral("/f%1").arg(step % RootFiles);
}

QStringList folderFiles()
{
    return {QStringLiteral("/dir/d0"), QStringLiteral("/dir/d1")};
}

// Large files: sizes from 1.5 to 20 MiB, across the copy's blocks and, for
// some, the flush that runs beside the writes past 16 MiB; otherwise (and always for the fixture's own steps
// 0..4, which the fixture encrypts byte by byte) 200 bytes to 40 KB.
bool largeFiles = false;

// The content a step writes at a path: a first line naming both and the
// length, then bytes that follow from them.
QByteArray contentOf(int step, const QString &path)
{
    const quint32 mix = quint32(step) * 2654435761u + quint32(qHash(path));
    const int length =
        largeFiles && step >= RootFiles ? (3 << 19) + int(mix % (37u << 19)) : 200 + int(mix % 40000u);
    QByteArray bytes = QStringLiteral("step %1 %2 %3\n").arg(step).arg(path).arg(length).toUtf8();
    const int head = bytes.size();
    bytes.resize(qMax(length, head));
    const QByteArray seed = QCryptographicHash::hash(bytes.left(head), QCryptographicHash::Sha256);
    QRandomGenerator fill(reinterpret_cast<const quint32 *>(seed.constData()), 8);
    std::vector<quint32> words(size_t(bytes.size() - head) / 4 + 1);
    fill.fillRange(words.data(), qsizetype(words.size()));
    std::memcpy(bytes.data() + head, words.data(), size_t(bytes.size() - head));
    bytes.truncate(length);
    return bytes;
}

// The step whose content this is, or -2 when it is no whole content of path.
int stepOf(const QByteArray &bytes, const QString &path)
{
    const QList<QByteArray> head = bytes.left(bytes.indexOf('\n')).split(' ');
    bool ok = head.size() == 4 && head.at(0) == "step" && QString::fromUtf8(head.at(2)) == path;
    const int step = ok ? head.at(1).toInt(&ok) : 0;
    if (!ok || contentOf(step, path) != bytes)
        return -2;
    return step;
}

// What each path holds after a step, from what it held before.
using State = QMap<QString, int>;

void applyStep(State &state, int step)
{
    if (!isFolderStep(step)) {
        state[rootFileOf(step)] = step;
        return;
    }
    const int value = folderStepCreates(step) ? step : Absent;
    state[QStringLiteral("/dir")] = value;
    for (const QString &path : folderFiles())
        state[path] = value;
}

QByteArray utf8(const QString &s)
{
    return s.toUtf8();
}

// The child: carries out steps from first on until it is killed, telling the
// parent through report which step is done and which is saved.
void runChild(const QString &folder, const QString &scratch, int first, bool batched, int report)
{
    Logger::setConsoleEnabled(false);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));
    const auto tell = [report](const char *what, int step) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%s %d\n", what, step);
        return ::write(report, line, size_t(n)) == n;
    };
    VaultHandle vault = nullptr;
    if (vapiOpenVaultForWriting(&vault, utf8(folder).constData(), utf8(Password).constData()) != 0)
        _exit(2);
    VaultFileUtils utils(vault);
    if (batched)
        utils.setSavePolicy(24, 3600);
    tell("ready", first);
    const auto copyIn = [&](int step, const QString &path) {
        const QString local = scratch + QStringLiteral("/source");
        VaultFixture::writeFile(local, contentOf(step, path));
        return utils.copyToVault(local, path, nullptr) == FileUtils::CopyDone;
    };
    for (int step = first;; ++step) {
        bool ok = true;
        if (!isFolderStep(step)) {
            ok = copyIn(step, rootFileOf(step));
        } else if (folderStepCreates(step)) {
            ok = utils.mkDir(QStringLiteral("/dir"));
            for (const QString &path : folderFiles())
                ok = ok && copyIn(step, path);
        } else {
            utils.remove(QStringLiteral("/dir"));
        }
        if (!ok)
            _exit(3);
        tell("done", step);
        if (vapiUnsavedChanges(vault) == 0)
            tell("saved", step);
    }
}

QStringList listing(VaultHandle vault, const QString &path, int *code)
{
    VaultEntryInfo *entries = nullptr;
    unsigned int count = 0;
    *code = vapiGetDirectoryList(vault, utf8(path).constData(), &entries, &count);
    QStringList names;
    for (unsigned int i = 0; *code == 0 && i < count; ++i)
        names << QString::fromUtf8(entries[i].name);
    std::free(entries);
    return names;
}

QByteArray readVault(VaultHandle vault, const QString &path, bool *ok)
{
    VaultFileHandle file = nullptr;
    *ok = vapiOpenFile(vault, utf8(path).constData(), int(QIODevice::ReadOnly), &file) == 0;
    QByteArray out;
    QByteArray buffer(65536, '\0');
    qint64 n = 0;
    while (*ok && (n = vapiReadFile(file, buffer.data(), buffer.size())) > 0)
        out.append(buffer.constData(), int(n));
    if (*ok)
        *ok = n == 0 && vapiCloseFile(file) == 0;
    return out;
}
} // namespace

class TestVaultKill : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString folder;

    // Opens the vault and checks every item against the states the steps
    // from..to may have left on the disk, starting from before; returns what
    // each path holds and adds what is wrong to errors.
    State check(const State &before, int from, int to, QStringList &errors)
    {
        QMap<QString, QSet<int>> allowed;
        State state = before;
        for (auto it = state.cbegin(); it != state.cend(); ++it)
            allowed[it.key()].insert(it.value());
        for (int step = from; step <= to; ++step) {
            applyStep(state, step);
            for (auto it = state.cbegin(); it != state.cend(); ++it)
                allowed[it.key()].insert(it.value());
        }
        State found;
        VaultHandle vault = nullptr;
        const int opened = vapiOpenVault(&vault, utf8(folder).constData(), utf8(Password).constData());
        if (opened != 0) {
            errors << QStringLiteral("the vault does not open, code %1").arg(opened);
            return found;
        }
        int code = 0;
        QStringList present = listing(vault, QStringLiteral("/"), &code);
        if (code == 0 && present.contains(QStringLiteral("dir"))) {
            for (const QString &name : listing(vault, QStringLiteral("/dir"), &code))
                present << QStringLiteral("dir/") + name;
        }
        if (code != 0)
            errors << QStringLiteral("a folder does not list, code %1").arg(code);
        for (const QString &name : qAsConst(present)) {
            const QString path = QLatin1Char('/') + name;
            if (!allowed.contains(path) || present.count(name) != 1) {
                errors << QStringLiteral("unexpected item %1").arg(path);
                continue;
            }
            if (path == QLatin1String("/dir")) {
                found[path] = 0;
                continue;
            }
            bool ok = false;
            const QByteArray bytes = readVault(vault, path, &ok);
            const int step = ok ? stepOf(bytes, path) : -2;
            if (step < 0)
                errors
                    << QStringLiteral("%1 does not read back whole (%2 bytes)").arg(path).arg(bytes.size());
            else if (!allowed.value(path).contains(step))
                errors << QStringLiteral("%1 holds step %2").arg(path).arg(step);
            found[path] = step;
        }
        for (auto it = allowed.cbegin(); it != allowed.cend(); ++it) {
            if (found.contains(it.key()))
                continue;
            if (!it.value().contains(Absent))
                errors << QStringLiteral("%1 is gone").arg(it.key());
            found[it.key()] = Absent;
        }
        vapiCloseVault(vault);
        return found;
    }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    void killedWritersLeaveEveryItemWhole_data()
    {
        QTest::addColumn<bool>("batched");
        QTest::addColumn<bool>("large");
        QTest::addColumn<int>("rounds");
        QTest::newRow("saved after every change") << false << false << 20;
        QTest::newRow("saved in batches") << true << false << 20;
        QTest::newRow("large files, saved after every change") << false << true << 10;
    }
    void killedWritersLeaveEveryItemWhole()
    {
        QFETCH(bool, batched);
        QFETCH(bool, large);
        QFETCH(int, rounds);
        largeFiles = large;
        const QString name = QStringLiteral("%1-%2").arg(batched).arg(large);
        folder = dir.filePath(QStringLiteral("vault-") + name);
        const QString scratch = dir.filePath(QStringLiteral("scratch-") + name);
        QDir().mkpath(scratch);
        QList<VaultFixture::Entry> entries;
        State state;
        for (int k = 0; k < RootFiles; ++k) {
            VaultFixture::Entry e;
            e.path = QStringLiteral("/f%1").arg(k);
            e.contents = contentOf(k, e.path);
            entries << e;
            state[e.path] = k;
        }
        state[QStringLiteral("/dir")] = Absent;
        for (const QString &path : folderFiles())
            state[path] = Absent;
        VaultFixture::writeVault(folder, Password, masterKey(), 1, entries, QStringLiteral("Kill"));

        int next = RootFiles; // steps 0..4 are the fixture's contents
        // A fresh seed each run, named in any failure.
        const quint32 seed = QRandomGenerator::global()->generate();
        QRandomGenerator random(seed);
        for (int round = 0; round < rounds; ++round) {
            // This process runs no other thread, so the forked child starts
            // with every lock free.
            int channel[2];
            QCOMPARE(::pipe(channel), 0);
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                ::close(channel[0]);
                runChild(folder, scratch, next, batched, channel[1]);
            }
            ::close(channel[1]);
            QByteArray said;
            const auto hear = [&](int timeoutMs) {
                struct pollfd p = {channel[0], POLLIN, 0};
                char buffer[4096];
                while (::poll(&p, 1, timeoutMs) > 0) {
                    const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
                    if (n <= 0)
                        return;
                    said.append(buffer, int(n));
                    if (timeoutMs > 0 && said.contains("ready"))
                        return;
                }
            };
            hear(10000);
            const bool ready = said.contains("ready");
            if (ready)
                QThread::usleep(random.bounded(1000u, large ? 400000u : 40000u));
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
            hear(0);
            ::close(channel[0]);
            QVERIFY2(ready, said.constData());
            QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

            int done = next - 1;
            int saved = next - 1;
            for (const QByteArray &line : said.split('\n')) {
                const QList<QByteArray> words = line.split(' ');
                if (words.size() == 2 && words[0] == "done")
                    done = words[1].toInt();
                else if (words.size() == 2 && words[0] == "saved")
                    saved = words[1].toInt();
            }
            // A save may have run after the last report; the step under way
            // may have reached the disk in part.
            State before = state;
            for (int step = next; step <= saved; ++step)
                applyStep(before, step);
            QStringList errors;
            state = check(before, saved + 1, done + 1, errors);
            QVERIFY2(errors.isEmpty(), qPrintable(QStringLiteral("seed %5, round %1 (saved %2, done %3): %4")
                                                      .arg(round)
                                                      .arg(saved)
                                                      .arg(done)
                                                      .arg(errors.join(QStringLiteral("; ")))
                                                      .arg(seed)));
            next = done + 2;
        }

        // An open for writing leaves one data file per file item and one index per folder.
        VaultHandle vault = nullptr;
        QCOMPARE(vapiOpenVaultForWriting(&vault, utf8(folder).constData(), utf8(Password).constData()), 0);
        QCOMPARE(vapiCloseVault(vault), 0);
        int items = 0;
        int folders = 0;
        for (auto it = state.cbegin(); it != state.cend(); ++it) {
            if (it.value() == Absent)
                continue;
            if (it.key() == QLatin1String("/dir"))
                ++folders;
            else
                ++items;
        }
        QStringList dataFiles;
        QStringList indexFiles;
        QStringList others;
        QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = QDir(folder).relativeFilePath(files.next());
            if (path.size() == 35 && path.at(2) == QLatin1Char('/'))
                dataFiles << path;
            else if (path.startsWith(QLatin1String("idx/")) && path.size() == 36)
                indexFiles << path;
            else if (path != QLatin1String("keychain.dat") && path != QLatin1String("index.dat"))
                others << path;
        }
        QCOMPARE(others, QStringList());
        QCOMPARE(dataFiles.size(), items);
        QCOMPARE(indexFiles.size(), folders);
    }
};

QTEST_GUILESS_MAIN(TestVaultKill)
#include "tst_vaultkill.moc"
