#pragma once
// The job a series of tandrel-bench calls acts as. With --state FILE, the
// job's id and its data folder (the engine's state file, its journal and
// every file the engine keeps beside them, such as the roots' identities)
// live in FILE.job/ beside FILE, so that the next call is the same job after
// a restart; FILE itself is a link to the engine's own state file, made
// before the engine starts, so that a call that is killed leaves FILE, and
// the next call, exactly what the engine wrote (a copy handed back at the
// end would be the state of the call before). A FILE that is a state file of
// its own is taken in as the job's state first. Without FILE, a temporary
// data folder and a new id: a new job each call. A missing FILE starts a new
// job (its folder cleared).

#include <QString>
#include <QTemporaryDir>
#include <QUuid>

#include <memory>

class BenchJob
{
public:
    // False (and error set) when the folders could not be made or the id
    // not read. Sets XDG_DATA_HOME for the engine.
    bool open(const QString &statePath, QString *error);
    QUuid id() const { return jobId; }
    // After the engine is made, before it starts: FILE becomes the link to
    // its state file (a state file at FILE is taken in first).
    bool handIn(const QString &engineState, QString *error);

private:
    QString state;
    QUuid jobId;
    std::unique_ptr<QTemporaryDir> temporary;
};
