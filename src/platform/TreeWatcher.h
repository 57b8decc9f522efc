#pragma once
// Change notices for one local folder tree, over inotify. An automatic job
// keeps one per local side so that its heartbeat rescans a side only when
// something in it changed, instead of listing the whole tree every second.
//
// Every folder of the tree gets a watch (the trash folder of versions
// excepted); folders that appear later are added as their creation is read.
// Nothing is delivered asynchronously: the owner polls, and poll() reads
// whatever the kernel queued since the last call without blocking. Lives on
// the job's thread; owned by the engine (a child of it).
//
// The watcher never claims quiet when it cannot be sure: a queue overflow, a
// folder that could not be watched (the per-user watch limit) or a watch
// lost without a deletion all answer Changed, so the owner rescans. A root
// that cannot be watched for such a reason is not lost: only a root that is
// gone is.

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

class TreeWatcher : public QObject
{
    Q_OBJECT

public:
    enum Result
    {
        Quiet,   // nothing changed since the last poll
        Changed, // something may have changed; rescan the tree
        Lost     // the root itself went away, moved or was unmounted
    };

    // root: an absolute folder path, with or without a final "/".
    explicit TreeWatcher(const QString &root, QObject *parent = nullptr);
    ~TreeWatcher() override;

    QString root() const { return rootPath; }
    // Every folder of the tree is watched; without that every poll answers
    // Changed.
    bool isComplete() const { return complete; }
    // The system's limit of watches (or of inotify instances) left part of
    // the tree unwatched.
    bool limitReached() const { return atLimit; }
    int watchCount() const { return paths.size(); }

    Result poll();

private:
    void open();
    void close();
    // Adds watches to folder and every folder below it.
    void addTree(const QByteArray &folder);
    bool addWatch(const QByteArray &folder);

    QString rootPath;
    QByteArray nativeRoot;
    int fd = -1;
    int rootWatch = -1;
    bool complete = false;
    bool lost = false;
    bool atLimit = false;
    // Why the last watch failed (0 when none did).
    int lastError = 0;
    // Watch descriptor -> the folder's absolute native path.
    QHash<int, QByteArray> paths;
};
