#pragma once
// Ways for tests to make file operations fail although they run as root
// (where permissions stop nothing): a limit on the size of written files and
// a small tmpfs that can be filled up. Each knob is scoped and undoes itself.

#include <QString>

#include <csignal>
#include <sys/resource.h>

// Limits the size of every file this process writes (RLIMIT_FSIZE) while it
// lives. SIGXFSZ is ignored meanwhile, so a write past the limit fails with
// EFBIG instead of ending the test.
class ScopedFileSizeLimit
{
public:
    explicit ScopedFileSizeLimit(qint64 maxBytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit &) = delete;
    ScopedFileSizeLimit &operator=(const ScopedFileSizeLimit &) = delete;

    bool isActive() const { return active; }

private:
    struct rlimit previous;
    void (*previousHandler)(int) = SIG_DFL;
    bool active = false;
};

// A tmpfs of the given size mounted on mountPoint (created when missing)
// while the object lives. When mounting is not possible, isMounted() is false
// and error() says why; tests then QSKIP.
class ScopedTmpfs
{
public:
    ScopedTmpfs(const QString &mountPoint, qint64 sizeBytes);
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs &) = delete;
    ScopedTmpfs &operator=(const ScopedTmpfs &) = delete;

    bool isMounted() const { return mounted; }
    QString path() const { return mountPoint; }
    QString error() const { return errorText; }

private:
    QString mountPoint;
    QString errorText;
    bool mounted = false;
};

// Writes a filler file at path until its file system is full. True when a
// write then failed for lack of space.
bool fillFileSystem(const QString &fillerPath);
