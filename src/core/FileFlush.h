#pragma once
// The flushes that make what the sync wrote durable before anything names it:
// a batch of written files and changed folders, one folder, and the test of
// a file system that must be flushed file by file.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

namespace FileUtils {

// The flushes of a batch of writes: files written into folders, and folders
// whose entries changed, reach stable storage together before anything
// names them. Each file system is flushed once (syncfs) however many files
// the batch wrote there; on a user-space file system, which a flush of the
// file system does not reach, and wherever that flush fails, each file and
// folder is flushed itself. The descriptors given must stay open until
// flush has returned. Used by one thread at a time.
class FlushBatch
{
public:
    // The file name in the folder dirFd was written. flushVia: another
    // descriptor on the same file system through which the whole file
    // system is flushed (a root that many files of the batch share); the
    // file itself is still reached through dirFd.
    void addFile(int dirFd, const QByteArray &name, int flushVia = -1);
    // Entries of the folder dirFd were made, renamed or removed.
    void addFolder(int dirFd);
    bool isEmpty() const { return fileSystems.isEmpty(); }
    // Every file added from now on is flushed itself, never with its file
    // system as a whole: another flush of the file system may have been
    // told an error that a new one would not hear of.
    void flushEachFile() { eachFileAlways = true; }
    // The batch stands for everything written on the file systems of its
    // folders, named in it or not: a failed flush of a whole file system
    // fails it, where the batch would otherwise go on with what it names.
    void coverWholeFileSystems() { wholeFileSystems = true; }
    // A flush of a whole file system failed in the last flush(). The kernel
    // tells such an error once, to the flush that met it, and a file of
    // another batch may be the one it is about: later batches on that file
    // system go file by file (flushEachFile), which each file's own error
    // still reaches.
    bool fileSystemFlushFailed() const { return wholeFlushFailed; }
    // True when everything added is on stable storage; the batch is empty
    // afterwards either way. The reason of a failure goes to error.
    bool flush(QString *error);
    // The flushes flush has made so far, for the benchmark's count: one per
    // file system, or one per file where each is flushed itself.
    static quint64 flushesMade();

private:
    struct OnFileSystem
    {
        int anyFd = -1;
        bool eachFile = false;
        QList<QPair<int, QByteArray>> files;
        QSet<int> folders;
    };
    QHash<quint64, OnFileSystem> fileSystems;
    QHash<int, quint64> devices;
    bool eachFileAlways = false;
    bool wholeFileSystems = false;
    bool wholeFlushFailed = false;
    OnFileSystem &of(int dirFd);
};

// A user-space file system, which a flush of the whole file system does not
// reach (each file is flushed itself there).
bool flushesEachFile(int fd);

// Flushes the folder at path (its entries) to stable storage: what a rename
// in it published survives a power cut. False with errno set.
bool syncFolder(const QString &path);

} // namespace FileUtils
