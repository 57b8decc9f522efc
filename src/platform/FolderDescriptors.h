#pragma once
// Writes below a root that nothing can lead out of it: the root is opened
// once, every folder below it is reached from that descriptor one name at a
// time without following a link (O_NOFOLLOW|O_DIRECTORY), and every creation,
// rename and removal names its entry relative to the descriptor of its
// folder. A folder swapped for a link after a look then fails the walk, or
// the write goes on in the folder that was looked at; it is never led to
// where the link points.
//
// Stateless functions, a move-only descriptor and a walker that keeps the
// descriptors of the folders it opened. A walker belongs to one thread (a
// copy worker, or the job's thread).

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <sys/stat.h>

// An open descriptor, closed with the object.
class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor();
    Descriptor(Descriptor &&other) noexcept : fd(other.fd) { other.fd = -1; }
    Descriptor &operator=(Descriptor &&other) noexcept;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return fd; }
    bool isValid() const { return fd >= 0; }
    void reset(int newFd = -1);
    // Hands the descriptor over; the object holds none afterwards.
    int release()
    {
        const int taken = fd;
        fd = -1;
        return taken;
    }

private:
    int fd = -1;
};

namespace FolderDescriptors {

// The root itself, reached through links as a root may be; invalid (errno
// set) when it is not a folder that can be opened.
Descriptor openRoot(const QString &root);
// The folder relFolder below the folder dirFd ("" is dirFd itself, opened
// anew). With make, missing folders on the way are made. A link or a file on
// the way fails; the reason, naming the part of relFolder, goes to error,
// and errno is ELOOP for a link, ENOTDIR for a file, ENOENT for a missing
// folder.
Descriptor openBelow(int dirFd, const QString &relFolder, bool make, QString *error);
// The names in the folder dirFd but "." and ".."; false when it cannot be
// listed.
bool listNames(int dirFd, QList<QByteArray> *names);
// Removes the entry name of the folder dirFd: a file or a link itself, a
// folder with everything below it, never following a link. True when
// nothing stands there any more.
bool removeEntry(int dirFd, const QByteArray &name);
// Removes the folder name of dirFd and the folders below it only while
// they hold no file: empty folders go, deepest first, through descriptors
// and without following a link, and the first entry that is not a folder
// (a file that arrived meanwhile, a link, a volume mounted below) stops the
// removal there. True when the folder is gone.
bool removeEmptyTree(int dirFd, const QByteArray &name);
// A path that reaches the entry name of the folder dirFd through the
// descriptor, for the calls that take a path (the share's and the vault's
// downloads); it never passes through the folders above.
QString pathThrough(int dirFd, const QString &name);
// A path that opens the file of descriptor fd itself.
QString pathOfDescriptor(int fd);
// The folder part and the last name of a relative path ("a/b/c" -> "a/b",
// "c"; "c" -> "", "c").
void split(const QString &relPath, QString *folder, QString *name);

} // namespace FolderDescriptors

// The folders of one root a worker writes in: the root's descriptor, opened
// on first use, and the descriptors of the folders reached from it, kept for
// the next file of the same folder. What it hands out stays valid until
// trim, forget or the walker's end.
class FolderWalker
{
public:
    explicit FolderWalker(const QString &root) : rootPath(root) {}
    ~FolderWalker();
    FolderWalker(const FolderWalker &) = delete;
    FolderWalker &operator=(const FolderWalker &) = delete;

    const QString &root() const { return rootPath; }
    // The root's descriptor; -1 (error set) when it cannot be opened.
    int rootFolder(QString *error);
    // The descriptor of relFolder below the root ("" is the root); -1 with
    // error and errno set (as openBelow) when it cannot be reached without a
    // link.
    int folder(const QString &relFolder, bool make, QString *error);
    // The same for the folder that holds relPath, whose last name goes to
    // leaf.
    int parentOf(const QString &relPath, bool make, QString *leaf, QString *error);
    // Drops the folder descriptors (a folder was removed or renamed).
    void forget(const QString &relFolder);
    // Between two files: beyond the few folders worth keeping, the kept
    // descriptors go, so a wide tree never uses up the process's
    // descriptors. Never while a descriptor handed out is still in use.
    void trim();

private:
    void dropAll();

    // Enough for the folders one list touches in a row.
    static constexpr int MaxKept = 64;

    QString rootPath;
    Descriptor rootFd;
    // Open descriptors, closed when dropped.
    QHash<QString, int> folders;
};
