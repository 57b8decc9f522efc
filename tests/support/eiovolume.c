// A folder served again in user space whose looks, reads and listings of
// chosen entries fail with EIO, as a dying USB stick, an SD card or a
// network file system does for one entry while the rest still answers.
// Everything else passes through to the backing folder. Usage:
//   tandrel_eiovolume BACKING MOUNTPOINT RULES
// RULES is a text file read again whenever it changes; each line is a kind
// and a path relative to the mount's root ("look a/b.txt"):
//   look  - the entry's attributes (the stat of a scan, a lookup) fail
//   read  - reads of the file's bytes fail (its open and its look do not)
//   list  - the listing of the folder fails (its look does not)
// Nothing is cached by the kernel (no attribute, entry or data cache), so a
// rule holds from the next call on. It serves in the foreground until it is
// unmounted.
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

enum Kind
{
    Look,
    Read,
    List
};

struct Rule
{
    enum Kind kind;
    char *path; // relative, no leading "/"
};

static int backing = -1;
static const char *rulesPath;
static struct Rule *rules;
static int ruleCount;
static struct timespec rulesTime;
static ino_t rulesInode;
static off_t rulesSize = -1;

static void loadRules(void)
{
    struct stat st;
    if (stat(rulesPath, &st) != 0) {
        st.st_ino = 0;
        st.st_size = -1;
        st.st_mtim.tv_sec = 0;
        st.st_mtim.tv_nsec = 0;
    }
    if (st.st_ino == rulesInode && st.st_size == rulesSize && st.st_mtim.tv_sec == rulesTime.tv_sec &&
        st.st_mtim.tv_nsec == rulesTime.tv_nsec)
        return;
    rulesInode = st.st_ino;
    rulesSize = st.st_size;
    rulesTime = st.st_mtim;
    for (int i = 0; i < ruleCount; ++i)
        free(rules[i].path);
    free(rules);
    rules = NULL;
    ruleCount = 0;
    FILE *file = fopen(rulesPath, "r");
    if (!file)
        return;
    char line[8192];
    while (fgets(line, sizeof line, file)) {
        line[strcspn(line, "\n")] = 0;
        char *space = strchr(line, ' ');
        if (!space)
            continue;
        *space = 0;
        enum Kind kind;
        if (strcmp(line, "look") == 0)
            kind = Look;
        else if (strcmp(line, "read") == 0)
            kind = Read;
        else if (strcmp(line, "list") == 0)
            kind = List;
        else
            continue;
        struct Rule *grown = realloc(rules, sizeof(struct Rule) * (size_t)(ruleCount + 1));
        if (!grown)
            break;
        rules = grown;
        rules[ruleCount].kind = kind;
        rules[ruleCount].path = strdup(space + 1);
        ++ruleCount;
    }
    fclose(file);
}

// The path below the backing folder ("." for the root).
static const char *rel(const char *path)
{
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

static int fails(enum Kind kind, const char *path)
{
    loadRules();
    const char *r = rel(path);
    for (int i = 0; i < ruleCount; ++i) {
        if (rules[i].kind == kind && strcmp(rules[i].path, r) == 0)
            return 1;
    }
    return 0;
}

static int result(int rc)
{
    return rc < 0 ? -errno : rc;
}

// What a caller makes is the caller's, as on a disk: the server makes it
// with its own rights, and a server that serves another user (Samba) must
// find its files its own.
static int owned(const char *path, int rc)
{
    if (rc < 0)
        return -errno;
    const struct fuse_context *caller = fuse_get_context();
    if (caller && caller->uid != geteuid())
        fchownat(backing, rel(path), caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW);
    return rc;
}

static void *evInit(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    (void)conn;
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // An open file that is removed goes at once, never renamed to a hidden
    // name that a scan would list.
    cfg->hard_remove = 1;
    cfg->direct_io = 1;
    return NULL;
}

static int evGetattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    if (fails(Look, path))
        return -EIO;
    if (fi)
        return result(fstat((int)fi->fh, st));
    return result(fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

static int evReadlink(const char *path, char *buf, size_t size)
{
    const ssize_t n = readlinkat(backing, rel(path), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = 0;
    return 0;
}

static int evReaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                     struct fuse_file_info *fi, enum fuse_readdir_flags flags)
{
    (void)offset, (void)fi, (void)flags;
    if (fails(List, path))
        return -EIO;
    const int fd = openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        const int code = errno;
        close(fd);
        return -code;
    }
    struct dirent *d;
    while ((d = readdir(dir)) != NULL)
        fill(buf, d->d_name, NULL, 0, 0);
    closedir(dir);
    return 0;
}

static int evMkdir(const char *path, mode_t mode)
{
    return owned(path, mkdirat(backing, rel(path), mode));
}

static int evUnlink(const char *path)
{
    return result(unlinkat(backing, rel(path), 0));
}

static int evRmdir(const char *path)
{
    return result(unlinkat(backing, rel(path), AT_REMOVEDIR));
}

static int evSymlink(const char *target, const char *path)
{
    return owned(path, symlinkat(target, backing, rel(path)));
}

static int evRename(const char *from, const char *to, unsigned int flags)
{
    return result((int)syscall(SYS_renameat2, backing, rel(from), backing, rel(to), flags));
}

static int evLink(const char *from, const char *to)
{
    return result(linkat(backing, rel(from), backing, rel(to), 0));
}

static int evChmod(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    if (fi)
        return result(fchmod((int)fi->fh, mode));
    return result(fchmodat(backing, rel(path), mode, 0));
}

static int evChown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi)
{
    if (fi)
        return result(fchown((int)fi->fh, uid, gid));
    return result(fchownat(backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int evTruncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    if (fi)
        return result(ftruncate((int)fi->fh, size));
    const int fd = openat(backing, rel(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    const int rc = result(ftruncate(fd, size));
    close(fd);
    return rc;
}

static int evOpen(const char *path, struct fuse_file_info *fi)
{
    const int fd = openat(backing, rel(path), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int evCreate(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    const int fd = openat(backing, rel(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return owned(path, 0);
}

static int evRead(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    if (fails(Read, path))
        return -EIO;
    const ssize_t n = pread((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int evWrite(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    (void)path;
    const ssize_t n = pwrite((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int evStatfs(const char *path, struct statvfs *st)
{
    (void)path;
    return result(fstatvfs(backing, st));
}

static int evRelease(const char *path, struct fuse_file_info *fi)
{
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int evFsync(const char *path, int datasync, struct fuse_file_info *fi)
{
    (void)path;
    return result(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int evUtimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi)
{
    if (fi)
        return result(futimens((int)fi->fh, tv));
    return result(utimensat(backing, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

// Extended attributes (Samba keeps its DOS attributes in them), through the
// backing folder's descriptor.
static void through(const char *path, char *out, size_t size)
{
    snprintf(out, size, "/proc/self/fd/%d/%s", backing, rel(path));
}

static int evSetxattr(const char *path, const char *name, const char *value, size_t size, int flags)
{
    char real[8192];
    through(path, real, sizeof real);
    return result(lsetxattr(real, name, value, size, flags));
}

static int evGetxattr(const char *path, const char *name, char *value, size_t size)
{
    char real[8192];
    through(path, real, sizeof real);
    const ssize_t n = lgetxattr(real, name, value, size);
    return n < 0 ? -errno : (int)n;
}

static int evListxattr(const char *path, char *list, size_t size)
{
    char real[8192];
    through(path, real, sizeof real);
    const ssize_t n = llistxattr(real, list, size);
    return n < 0 ? -errno : (int)n;
}

static int evRemovexattr(const char *path, const char *name)
{
    char real[8192];
    through(path, real, sizeof real);
    return result(lremovexattr(real, name));
}

static const struct fuse_operations operations = {
    .init = evInit,
    .getattr = evGetattr,
    .readlink = evReadlink,
    .readdir = evReaddir,
    .mkdir = evMkdir,
    .unlink = evUnlink,
    .rmdir = evRmdir,
    .symlink = evSymlink,
    .rename = evRename,
    .link = evLink,
    .chmod = evChmod,
    .chown = evChown,
    .truncate = evTruncate,
    .open = evOpen,
    .create = evCreate,
    .read = evRead,
    .write = evWrite,
    .statfs = evStatfs,
    .release = evRelease,
    .fsync = evFsync,
    .utimens = evUtimens,
    .setxattr = evSetxattr,
    .getxattr = evGetxattr,
    .listxattr = evListxattr,
    .removexattr = evRemovexattr,
};

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s BACKING MOUNTPOINT RULES\n", argv[0]);
        return 2;
    }
    backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        perror(argv[1]);
        return 1;
    }
    rulesPath = argv[3];
    // Single-threaded: the rules need no lock. allow_other lets a server that
    // takes another user's rights (Samba) serve the folder too.
    char *args[] = {argv[0], "-f", "-s", "-o", "default_permissions,allow_other", argv[2], NULL};
    return fuse_main(6, args, &operations, NULL);
}
