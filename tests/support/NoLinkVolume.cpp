/*
 * Replaces the C library's open, openat, renameat2 and linkat for the process and passes them to
 * the kernel by system call, except while a ScopedNoLinkVolume lives. Its constructor and
 * destructor switch one atomic flag, which the replacements read on each call from whichever
 * thread; refused calls set errno, return -1 and are counted.
 */
#include "support/NoLinkVolume.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

// The calls are taken over for the whole process (the definitions below come
// before the C library's), so the code under test needs no hook; they reach
// the kernel directly, as the C library's own wrappers do.
namespace {
std::atomic<bool> active{false};
std::atomic<int> refused{0};

int refuse(int code)
{
    refused.fetch_add(1);
    errno = code;
    return -1;
}

int openDirect(int dirFd, const char *path, int flags, va_list args)
{
    mode_t mode = 0;
    // The caller passes a mode only with these flags, and reading an absent argument is undefined.
    // O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask is compared; a plain test would
    // also catch opening a folder.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        mode = mode_t(va_arg(args, int));
    if (active.load() && (flags & O_TMPFILE) == O_TMPFILE)
        return refuse(EOPNOTSUPP);
    return int(::syscall(SYS_openat, dirFd, path, flags | O_LARGEFILE, mode));
}
} // namespace

extern "C" {

int renameat2(int oldDirFd, const char *oldPath, int newDirFd, const char *newPath, unsigned int flags)
{
    // A rename without this flag still reaches the kernel.
    if (active.load() && (flags & RENAME_NOREPLACE))
        return refuse(EINVAL);
    return int(::syscall(SYS_renameat2, oldDirFd, oldPath, newDirFd, newPath, flags));
}

int linkat(int oldDirFd, const char *oldPath, int newDirFd, const char *newPath, int flags)
{
    if (active.load())
        return refuse(EPERM);
    return int(::syscall(SYS_linkat, oldDirFd, oldPath, newDirFd, newPath, flags));
}

int openat(int dirFd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = openDirect(dirFd, path, flags, args);
    va_end(args);
    return fd;
}

int openat64(int dirFd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = openDirect(dirFd, path, flags, args);
    va_end(args);
    return fd;
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = openDirect(AT_FDCWD, path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = openDirect(AT_FDCWD, path, flags, args);
    va_end(args);
    return fd;
}
}

ScopedNoLinkVolume::ScopedNoLinkVolume()
{
    // The count restarts before refusing begins, so no refusal of this object is lost.
    refused.store(0);
    active.store(true);
}

ScopedNoLinkVolume::~ScopedNoLinkVolume()
{
    active.store(false);
}

int ScopedNoLinkVolume::refusedCalls() const
{
    return refused.load();
}
