#pragma once
// One running instance per data folder. The instance that starts first takes
// an exclusive lock file in the data folder and listens on a local socket in
// the user's runtime folder; a later start finds the lock held, asks the
// running instance to bring its window forward and ends without touching the
// settings or the jobs. Two instances would each save the job list over the
// other's and run the same jobs twice on one state file.
//
// A lock left by an instance that died is taken over: the toolkit's lock file
// knows its process, and a lock it cannot read (a power cut leaves it empty)
// or one written under another host name counts as stale when nobody answers
// on the socket. Where no lock file can be made (a full or unwritable data
// folder) the socket alone decides: an instance that answers there keeps the
// folder, and one that starts without the lock still listens, so later
// starts, with or without the lock, find it. An instance that is ending
// answers "closing": the later start then waits for the lock and starts once
// it is free. One that is starting holds the lock a moment before it
// listens, so a later start asks again for a while before it gives up
// (reachRunning). GUI thread; owned by the main window, which releases the
// lock only after every job thread has ended.

#include <QLockFile>
#include <QObject>
#include <QString>

class QLocalServer;

class SingleInstance : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstance(const QString &dataFolder, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock and listens for later starts; false when another
    // instance holds the lock or answers on the socket. True without the
    // lock when none could be made and nobody answers (startedWithoutLock).
    bool acquire();
    bool isHeld() const { return held; }
    bool startedWithoutLock() const { return withoutLock; }

    enum class Answer
    {
        NoAnswer,
        Activated,
        Closing,
        Acquired // the lock came free meanwhile and is held now
    };
    // Asks the instance that holds the lock to show its window.
    Answer activateRunning(int timeoutMs = 2000) const;
    // As activateRunning, but an instance that is starting holds the lock a
    // moment before it listens: while nobody answers, asks again, and tries
    // the lock (a start that gave up lets go of it), until waitMs have
    // passed.
    Answer reachRunning(int waitMs);

    // What the lock file says of the instance that holds it: a process of
    // this host that runs (its id in pid), one that is gone, or nothing to
    // tell (unreadable, or written on another host).
    enum class Holder
    {
        Running,
        Gone,
        Unknown
    };
    Holder lockHolder(qint64 *pid = nullptr) const;
    // Waits for an ending instance to let go of the lock, then takes it as
    // acquire() does; false when it was not freed in time.
    bool acquireWhenFree(int timeoutMs);

    // From now on a later start is told that this instance is ending.
    void setClosing() { closing = true; }

    QString lockFilePath() const { return lockPath; }
    // The local socket's name for a data folder.
    static QString serverName(const QString &dataFolder);

signals:
    // A later start asked this instance to show its window.
    void activationRequested();

private:
    void onNewConnection();
    // Nobody listens on the socket.
    bool nobodyAnswers() const;
    // Listens on the socket; false when another instance answers there.
    bool listen();
    // The lock was just taken: listens, or lets go of it again when another
    // instance answers on the socket.
    bool takeLock();

    QString socketName;
    QString lockPath;
    QLockFile lock;
    QLocalServer *server = nullptr;
    bool held = false;
    bool withoutLock = false;
    bool closing = false;
};
