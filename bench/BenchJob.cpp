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
        if (!QFile::exists(statePath) && QFileInfo::exists(folder) && !QDir(folder).removeRecursively()) {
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
    // What an earlier call left in the data folder gives way to FILE.
    QFile::remove(engineState);
    if (!QFile::exists(state))
        return true;
    QDir().mkpath(QFileInfo(engineState).absolutePath());
    if (::link(QFile::encodeName(state).constData(), QFile::encodeName(engineState).constData()) != 0 &&
        !QFile::copy(state, engineState)) {
        *error = QStringLiteral("could not read %1").arg(state);
        return false;
    }
    return true;
}

bool BenchJob::handBack(const QString &engineState, QString *error)
{
    if (state.isEmpty() || !QFile::exists(engineState))
        return true;
    // The engine replaces its file by a rename, so the one there now is
    // either the very file FILE names or a newer one.
    if (::rename(QFile::encodeName(engineState).constData(), QFile::encodeName(state).constData()) == 0)
        return true;
    QFile::remove(state);
    if (!QFile::copy(engineState, state)) {
        *error = QStringLiteral("could not write %1").arg(state);
        return false;
    }
    return true;
}
