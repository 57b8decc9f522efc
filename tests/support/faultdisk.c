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
// "cut" cuts the power, as the disk sees it: from then on every write (and
// flush) is taken and kept in memory alone, never in the image, and reads
// see it there, as a disk's cache would hold it; "0" brings the power back:
// what the memory held is gone, and the image holds what reached it before
// the cut. It serves in the foreground until it is unmounted.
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
static long failed = 0;
static int cut = 0;
// The blocks written since the cut, by block number; null where the image
// holds the block.
static char **held = NULL;
static size_t heldBlocks = 0;

static void dropHeld(void)
{
    for (size_t i = 0; i < heldBlocks; ++i) {
        free(held[i]);
        held[i] = NULL;
    }
}

// The block as the disk shows it: held in memory, or read from the image.
static int readBlock(size_t block, char *out)
{
    if (block < heldBlocks && held[block]) {
        memcpy(out, held[block], 4096);
        return 0;
    }
    memset(out, 0, 4096);
    return pread(image, out, 4096, (off_t)block * 4096) < 0 ? -errno : 0;
}

static int writeHeld(const char *buf, size_t size, off_t offset)
{
    size_t done = 0;
    while (done < size) {
        const size_t block = (size_t)((offset + (off_t)done) / 4096);
        const size_t within = (size_t)((offset + (off_t)done) % 4096);
        const size_t length = size - done < 4096 - within ? size - done : 4096 - within;
        if (block >= heldBlocks)
            return -ENOSPC;
        if (!held[block]) {
            char *copy = malloc(4096);
            if (!copy)
                return -ENOMEM;
            const int r = readBlock(block, copy);
            if (r != 0) {
                free(copy);
                return r;
            }
            held[block] = copy;
        }
        memcpy(held[block] + within, buf + done, length);
        done += length;
    }
    return (int)size;
}

static int readHeld(char *buf, size_t size, off_t offset)
{
    size_t done = 0;
    char block[4096];
    while (done < size) {
        const size_t at = (size_t)((offset + (off_t)done) / 4096);
        const size_t within = (size_t)((offset + (off_t)done) % 4096);
        const size_t length = size - done < 4096 - within ? size - done : 4096 - within;
        const int r = readBlock(at, block);
        if (r != 0)
            return r;
        memcpy(buf + done, block + within, length);
        done += length;
    }
    return (int)size;
}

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
    if (strcmp(path, "/disk") != 0 && strcmp(path, "/armed") != 0 && strcmp(path, "/failed") != 0 &&
        strcmp(path, "/cut") != 0)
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
        if (cut)
            return readHeld(buf, size, offset);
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
        const int on = size > 0 && buf[0] == '1';
        if (cut && !on)
            dropHeld();
        cut = on;
        return (int)size;
    }
    if (strcmp(path, "/disk") != 0)
        return -EACCES;
    if (cut)
        return writeHeld(buf, size, offset);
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
    struct stat st;
    if (image < 0 || fstat(image, &st) != 0) {
        perror(argv[1]);
        return 1;
    }
    heldBlocks = (size_t)(st.st_size / 4096);
    held = calloc(heldBlocks, sizeof *held);
    if (!held) {
        perror("calloc");
        return 1;
    }
    char *args[] = {argv[0], "-f", "-s", "-o", "default_permissions", argv[2], NULL};
    return fuse_main(6, args, &operations, NULL);
}
