#pragma once
// The job a series of tandrel-bench calls acts as. With --state FILE, the
// job's id and its data folder (the engine's state file and every file the
// engine keeps beside it, such as the roots' identities) live in FILE.job/
// beside FILE, so that the next call is the same job after a restart; FILE
// itself is the job's state file, handed to the engine at the start and
// back at the end. Without FILE, a temporary data folder and a new id: a
// new job each call. A missing FILE starts a new job (its folder cleared).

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
    // After the engine is made: its state file, to which FILE is linked.
    bool handIn(const QString &engineState, QString *error);
    // At the end: FILE gets the engine's state file.
    bool handBack(const QString &engineState, QString *error);

private:
    QString state;
    QUuid jobId;
    std::unique_ptr<QTemporaryDir> temporary;
};
