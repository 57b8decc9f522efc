#pragma once
// One running instance per data folder. The instance that starts first takes
// an exclusive lock file in the data folder and listens on a local socket in
// the user's runtime folder; a later start finds the lock held, asks the
// running instance to bring its window forward and ends without touching the
// settings or the jobs. Two instances would each save the job list over the
// other's and run the same jobs twice on one state file.
//
// A lock left by an instance that died is taken over (the toolkit's lock file
// knows its process). GUI thread; owned by the main window, which releases the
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
    // instance holds the lock.
    bool acquire();
    bool isHeld() const { return held; }
    // Asks the instance that holds the lock to show its window; false when
    // it could not be reached.
    bool activateRunning(int timeoutMs = 2000) const;

signals:
    // A later start asked this instance to show its window.
    void activationRequested();

private:
    void onNewConnection();

    QString socketName;
    QLockFile lock;
    QLocalServer *server = nullptr;
    bool held = false;
};
