/*
 * Gives a bench call its job id and data folder, and ties a state file named by the caller to the
 * one the engine uses. The order matters: open() settles the id and points XDG_DATA_HOME at the
 * data folder, then the engine is made, and handIn() takes the state path that engine reports.
 * Both return false with the error text filled in, so the error pointer must be valid.
 */
#include "BenchJob.h"

#include "core/Folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <unistd.h>

bool BenchJob::open(const QString &statePath, QString *error)
{
    state = statePath;
    QString data;
    if (statePath.isEmpty()) {
        // Held as a member because the folder is deleted with it: this object has to outlive the
        // engine's use of the folder.
        temporary =
            std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tandrel-bench-XXXXXX"));
        if (!temporary->isValid()) {
            *error = QStringLiteral("no temporary folder");
            return false;
        }
        data = temporary->path();
        jobId = QUuid::createUuid();
    } else {
        const QString folder = statePath + QStringLiteral(".job");
        const QString idFile = folder + QStringLiteral("/id");
        // A link to a state file not yet written is a job all the same.
        const bool fileThere = QFileInfo(statePath).exists() || QFileInfo(statePath).isSymLink();
        if (!fileThere && QFileInfo::exists(folder) && !QDir(folder).removeRecursively()) {
            *error = QStringLiteral("could not clear %1").arg(folder);
            return false;
        }
        data = folder + QStringLiteral("/data");
        if (!Folder::makeOwnerOnlyFolder(folder) || !Folder::makeOwnerOnlyFolder(data)) {
            *error = QStringLiteral("could not make %1").arg(folder);
            return false;
        }
        QFile in(idFile);
        if (in.open(QIODevice::ReadOnly))
            jobId = QUuid(QString::fromLatin1(in.readAll().trimmed()));
        // Reached on a first call, but also when the id file can't be read or parsed, since both
        // leave the id null. QSaveFile replaces the file only on commit, so an interrupted write
        // leaves no half id.
        if (jobId.isNull()) {
            jobId = QUuid::createUuid();
            QSaveFile out(idFile);
            if (!out.open(QIODevice::WriteOnly) || out.write(jobId.toByteArray() + '\n') < 0 ||
                !out.commit()) {
                *error = QStringLiteral("could not write %1").arg(idFile);
                return false;
            }
        }
    }
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    return true;
}

bool BenchJob::handIn(const QString &engineState, QString *error)
{
    if (state.isEmpty())
        return true;
    const QFileInfo file(state);
    const QString target = file.absoluteDir().relativeFilePath(engineState);
    // symLinkTarget() gives an absolute path even for a relative link, so the comparison is with
    // the absolute path, not with target.
    if (file.isSymLink() && file.symLinkTarget() == QFileInfo(engineState).absoluteFilePath())
        return true;
    QDir().mkpath(QFileInfo(engineState).absolutePath());
    if (file.exists() && !file.isSymLink()) {
        // A state file of its own: the job's state from now on. What an
        // earlier call left in the data folder gives way to it.
        QFile::remove(engineState);
        // QFile::copy() refuses to overwrite, hence the removal before it.
        if (!QFile::copy(state, engineState)) {
            *error = QStringLiteral("could not read %1").arg(state);
            return false;
        }
    }
    const QString link = state + QStringLiteral(".link");
    QFile::remove(link);
    // The link is made beside the state file and renamed over it, because symlink() fails on an
    // existing name while rename() replaces it in one step.
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) != 0 ||
        ::rename(QFile::encodeName(link).constData(), QFile::encodeName(state).constData()) != 0) {
        *error = QStringLiteral("could not make %1 a link to %2").arg(state, engineState);
        return false;
    }
    return true;
}
