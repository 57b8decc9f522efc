// A disk image served in user space whose writes can be made to fail, for
// the tests of flushes that meet a write error. Once armed, a write that
// holds a 4 KiB block without a run of eight zero bytes (what an encrypted
// or random file holds, never a file system's own tables) fails with EIO:
// those blocks never reach the image, the rest of the request does, as on a
// disk with bad sectors under the data. The file system on the image goes
// on. Usage:
//   tandrel_faultdisk IMAGE MOUNTPOINT
// The mount shows IMAGE as "disk"; "1" or "0" written to "armed" arms and
// disarms it; "failed" reads the count of refused writes. "1" written to
// "cut" cuts the power: from then on every write and flush is answered as
// done and none reaches the image, as on a machine whose power went at that
// moment ("0" brings the power back). It serves in the foreground until it
// is unmounted.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int image = -1;
static int armed = 0;
static int cut = 0;
static long failed = 0;

// True when the 4 KiB block holds no run of eight zero bytes.
static int looksRandom(const char *block)
{
    int run = 0;
    for (size_t i = 0; i < 4096; ++i) {
        run = block[i] == 0 ? run + 1 : 0;
        if (run >= 8)
            return 0;
    }
    return 1;
}

static int fdGetattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    (void)fi;
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/disk") == 0) {
        struct stat real;
        if (fstat(image, &real) != 0)
            return -errno;
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = real.st_size;
        return 0;
    }
    if (strcmp(path, "/armed") == 0 || strcmp(path, "/failed") == 0 || strcmp(path, "/cut") == 0) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = 32;
        return 0;
    }
    return -ENOENT;
}

static int fdReaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                     struct fuse_file_info *fi, enum fuse_readdir_flags flags)
{
    (void)offset, (void)fi, (void)flags;
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, "disk", NULL, 0, 0);
    fill(buf, "armed", NULL, 0, 0);
    fill(buf, "failed", NULL, 0, 0);
    fill(buf, "cut", NULL, 0, 0);
    return 0;
}

static int fdOpen(const char *path, struct fuse_file_info *fi)
{
    if (strcmp(path, "/disk") && strcmp(path, "/armed") && strcmp(path, "/failed") && strcmp(path, "/cut"))
        return -ENOENT;
    fi->direct_io = 1;
    return 0;
}

static int fdTruncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    (void)path, (void)size, (void)fi;
    return 0;
}

static int fdRead(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    (void)fi;
    if (strcmp(path, "/disk") == 0) {
        const ssize_t n = pread(image, buf, size, offset);
        return n < 0 ? -errno : (int)n;
    }
    char text[32];
    const long value = strcmp(path, "/armed") == 0 ? (long)armed : strcmp(path, "/cut") == 0 ? (long)cut : failed;
    const int len = snprintf(text, sizeof text, "%ld\n", value);
    if (offset >= len)
        return 0;
    const size_t n = (size_t)(len - offset) < size ? (size_t)(len - offset) : size;
    memcpy(buf, text + offset, n);
    return (int)n;
}

static int fdWrite(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    (void)fi;
    if (strcmp(path, "/armed") == 0) {
        armed = size > 0 && buf[0] == '1';
        return (int)size;
    }
    if (strcmp(path, "/cut") == 0) {
        cut = size > 0 && buf[0] == '1';
        return (int)size;
    }
    if (strcmp(path, "/disk") != 0)
        return -EACCES;
    if (cut)
        return (int)size;
    if (!armed) {
        const ssize_t n = pwrite(image, buf, size, offset);
        return n < 0 ? -errno : (int)n;
    }
    // What the request holds besides the refused blocks reaches the image,
    // as on a disk whose bad sectors lie under the data alone; the request
    // fails as a whole.
    int refused = 0;
    for (size_t at = 0; at < size; at += 4096) {
        const size_t length = size - at < 4096 ? size - at : 4096;
        if (length == 4096 && looksRandom(buf + at)) {
            refused = 1;
            continue;
        }
        if (pwrite(image, buf + at, length, offset + (off_t)at) != (ssize_t)length)
            return -EIO;
    }
    if (refused) {
        ++failed;
        return -EIO;
    }
    return (int)size;
}

static int fdFsync(const char *path, int datasync, struct fuse_file_info *fi)
{
    (void)path, (void)fi;
    if (cut)
        return 0;
    return (datasync ? fdatasync(image) : fsync(image)) == 0 ? 0 : -errno;
}

static const struct fuse_operations operations = {
    .getattr = fdGetattr,
    .readdir = fdReaddir,
    .open = fdOpen,
    .truncate = fdTruncate,
    .read = fdRead,
    .write = fdWrite,
    .fsync = fdFsync,
};

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s IMAGE MOUNTPOINT\n", argv[0]);
        return 2;
    }
    image = open(argv[1], O_RDWR | O_CLOEXEC);
    if (image < 0) {
        perror(argv[1]);
        return 1;
    }
    char *args[] = {argv[0], "-f", "-s", "-o", "default_permissions", argv[2], NULL};
    return fuse_main(6, args, &operations, NULL);
}
