// Two programs reaching one vault through two mounts of its folder (bindfs
// here, as a user-space file system or two computers on one share would):
// a lock that each mount keeps to itself holds the other out of nothing, and
// a mount's cached look at index.dat may show the old file for a while. The
// second writer is refused, so its open sweeps nothing the first one has yet
// to save; a save after another program's is refused however fresh the
// mount's look; and a writer that died leaves no lock behind for the other.
// The two programs are two vault objects of this process, one per mount (the
// interface shares one object per folder, and the two paths are two
// folders to it), or a forked child.

#include "support/RunTool.h"
#include "support/VaultFixture.h"
#include "vault/VaultAPI.h"
#include "vault/VaultTestKnobs.h"
#include "vault/XELItemTryLocker.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Coffrex;

namespace {
const QString Password = QStringLiteral("two mounts");

QByteArray masterKey()
{
    QByteArray k(128, '\0');
    for (int i = 0; i < 128; ++i)
        k[i] = char(7 + i * 37);
    return k;
}

QByteArray utf8(const QString &s)
{
    return s.toUtf8();
}

QByteArray contentsOf(int i)
{
    return QByteArray(3000 + i, char('a' + i % 26));
}

int writeAll(VaultHandle vault, const QString &path, const QByteArray &bytes)
{
    VaultFileHandle file = nullptr;
    const int rc = vapiOpenFile(vault, utf8(path).constData(), int(QIODevice::WriteOnly), &file);
    if (rc != 0)
        return rc;
    if (vapiWriteFile(file, bytes.constData(), bytes.size()) != bytes.size()) {
        vapiCloseFile(file);
        return -1;
    }
    return vapiCloseFile(file);
}

QByteArray readAll(VaultHandle vault, const QString &path)
{
    VaultFileHandle file = nullptr;
    if (vapiOpenFile(vault, utf8(path).constData(), int(QIODevice::ReadOnly), &file) != 0)
        return "<open failed>";
    QByteArray out;
    QByteArray buffer(65536, '\0');
    qint64 n = 0;
    while ((n = vapiReadFile(file, buffer.data(), buffer.size())) > 0)
        out.append(buffer.constData(), int(n));
    vapiCloseFile(file);
    return n < 0 ? QByteArray("<read failed>") : out;
}

// bindfs shows a folder at a mount point while it lives.
class BindMount
{
public:
    BindMount(const QString &from, const QString &to) : to(to)
    {
        QDir().mkpath(to);
        mounted = runTool(QStringLiteral("bindfs"), {from, to}, &problem);
    }
    ~BindMount()
    {
        if (mounted && ::umount2(QFile::encodeName(to).constData(), 0) != 0)
            ::umount2(QFile::encodeName(to).constData(), MNT_DETACH);
    }
    bool mounted = false;
    QString problem;

private:
    QString to;
};
} // namespace

class TestVaultMounts : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    QString folder;
    std::unique_ptr<BindMount> first;
    std::unique_ptr<BindMount> second;
    QString one;
    QString two;

    VaultHandle open(const QString &at, bool forWriting, int *code = nullptr)
    {
        VaultHandle vault = nullptr;
        const int rc = forWriting
                           ? vapiOpenVaultForWriting(&vault, utf8(at).constData(), utf8(Password).constData())
                           : vapiOpenVault(&vault, utf8(at).constData(), utf8(Password).constData());
        if (code)
            *code = rc;
        return rc == 0 ? vault : nullptr;
    }

private slots:
    void init()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("bindfs")).isEmpty())
            QSKIP("bindfs is not installed");
        vaultTestKnobs().lockTimeoutMs.store(2000);
        dir = std::make_unique<QTemporaryDir>();
        folder = dir->filePath(QStringLiteral("vault"));
        VaultFixture::Entry docs;
        docs.path = QStringLiteral("/docs");
        docs.folder = true;
        VaultFixture::writeVault(folder, Password, masterKey(), 1, {docs}, QStringLiteral("Mounts"));
        one = dir->filePath(QStringLiteral("one"));
        two = dir->filePath(QStringLiteral("two"));
        first = std::make_unique<BindMount>(folder, one);
        second = std::make_unique<BindMount>(folder, two);
        if (!first->mounted || !second->mounted)
            QSKIP(
                qPrintable(QStringLiteral("bindfs cannot mount here: ") + first->problem + second->problem));
    }
    void cleanup()
    {
        second.reset();
        first.reset();
        dir.reset();
        vaultTestKnobs().lockTimeoutMs.store(XELItemTryLocker::DefaultTimeoutMs);
    }

    // The first writer's files, not saved yet, are named by no index: a
    // second writer's open would take them for what a crash left.
    void secondWriterThroughAnotherMountIsRefused()
    {
        VaultHandle writer = open(one, true);
        QVERIFY(writer);
        for (int i = 0; i < 30; ++i)
            QCOMPARE(writeAll(writer, QStringLiteral("/docs/f%1.bin").arg(i), contentsOf(i)), 0);
        int code = 0;
        QVERIFY(!open(two, true, &code));
        QCOMPARE(code, int(XEL_VAULT_IN_USE));
        // Read while the other writes: nothing of its own is written or saved.
        VaultHandle reader = open(two, false);
        QVERIFY(reader);
        QCOMPARE(vapiCreateDirectory(reader, "/theirs"), int(XEL_VAULT_IN_USE));
        QCOMPARE(vapiSaveVaultIndex(reader), int(XEL_VAULT_IN_USE));
        QCOMPARE(vapiCloseVault(reader), 0);

        QCOMPARE(vapiSaveVaultIndex(writer), 0);
        QCOMPARE(vapiCloseVault(writer), 0);
        VaultHandle after = open(two, true);
        QVERIFY(after);
        for (int i = 0; i < 30; ++i)
            QCOMPARE(readAll(after, QStringLiteral("/docs/f%1.bin").arg(i)), contentsOf(i));
        QCOMPARE(vapiCloseVault(after), 0);
    }

    // Another program that wrote index.dat through the other mount (one
    // that keeps no lock, or found none): this mount may still show the old
    // file's size and times, but the save looks at what index.dat holds.
    void saveAfterAnotherProgramsSaveIsRefused()
    {
        VaultHandle writer = open(one, true);
        QVERIFY(writer);
        QCOMPARE(writeAll(writer, QStringLiteral("/docs/mine.bin"), contentsOf(1)), 0);
        QCOMPARE(vapiSaveVaultIndex(writer), 0);
        const QString index = QStringLiteral("/index.dat");
        // Looked at through this mount, so its look is cached.
        QVERIFY(QFileInfo(one + index).size() > 0);
        QTemporaryDir other;
        const QString otherVault = other.filePath(QStringLiteral("v"));
        VaultFixture::Entry theirs;
        theirs.path = QStringLiteral("/theirs.txt");
        theirs.contents = "theirs";
        VaultFixture::writeVault(otherVault, Password, masterKey(), 1, {theirs}, QStringLiteral("Mounts"));
        const QByteArray replaced = VaultFixture::readFile(otherVault + index);
        VaultFixture::writeFile(two + QStringLiteral("/theirs.tmp"), replaced);
        QCOMPARE(::rename(QFile::encodeName(two + QStringLiteral("/theirs.tmp")).constData(),
                          QFile::encodeName(two + index).constData()),
                 0);

        QCOMPARE(writeAll(writer, QStringLiteral("/docs/later.bin"), contentsOf(2)), 0);
        QCOMPARE(vapiSaveVaultIndex(writer), int(XEL_VAULT_IN_USE));
        QCOMPARE(VaultFixture::readFile(folder + index), replaced);
        QCOMPARE(vapiCloseVault(writer), int(XEL_VAULT_IN_USE));
        QCOMPARE(VaultFixture::readFile(folder + index), replaced);
    }

    // A writer killed through one mount leaves its lock file: the next
    // writer, through the other, finds its holder gone and takes the vault.
    void killedWriterLeavesNoLockForTheOtherMount()
    {
        int ready[2];
        QVERIFY(::pipe(ready) == 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::close(ready[0]);
            VaultHandle held = nullptr;
            const char rc =
                char(vapiOpenVaultForWriting(&held, utf8(one).constData(), utf8(Password).constData()));
            if (::write(ready[1], &rc, 1) != 1)
                ::_exit(2);
            ::pause();
            ::_exit(0);
        }
        // Killed whatever the test finds.
        struct Reaper
        {
            pid_t pid;
            ~Reaper()
            {
                if (pid > 0) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
            }
        } reaper{child};
        ::close(ready[1]);
        char opened = -1;
        QCOMPARE(::read(ready[0], &opened, 1), ssize_t(1));
        ::close(ready[0]);
        QCOMPARE(int(opened), 0);
        int code = 0;
        QVERIFY(!open(two, true, &code));
        QCOMPARE(code, int(XEL_VAULT_IN_USE));
        ::kill(child, SIGKILL);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        reaper.pid = 0;
        VaultHandle next = open(two, true, &code);
        QVERIFY2(next, qPrintable(QString::number(code)));
        QCOMPARE(writeAll(next, QStringLiteral("/docs/next.bin"), contentsOf(3)), 0);
        QCOMPARE(vapiCloseVault(next), 0);
    }
};

QTEST_GUILESS_MAIN(TestVaultMounts)
#include "tst_vaultmounts.moc"
