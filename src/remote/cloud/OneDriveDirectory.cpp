/*
 * Answers for a OneDrive folder without working on one: the constructor marks the entry as
 * unknown, entryList sends one drive request whose outcome is only logged, and the other methods
 * log a warning, those with a result returning false. Nothing here creates, renames or removes
 * anything, so a false means that no answer was found, not that the answer is no.
 */
#include "remote/cloud/OneDriveDirectory.h"

#include "remote/cloud/CloudStorageConnection.h"
#include "remote/cloud/OneDriveGetDriveRequest.h"

#include <QDebug>

OneDriveDirectory::OneDriveDirectory(CloudStorageConnection *connection, const QString &name,
                                     const QString &path, QObject *parent)
    : CloudStorageDirectory(name, path, parent), connection(connection)
{
    // No look is made: whether the entry is there cannot be told, which is
    // never its absence.
    unknown = true;
    errorText = QStringLiteral("not implemented for this provider");
}

// Ignores both parameters and returns an empty list whatever the request gives, so the result must
// not be read as an empty folder. The request is sent from inside the log statement: taking that
// line out would also stop the request.
CloudStorageEntryList OneDriveDirectory::entryList(int, bool)
{
    OneDriveGetDriveRequest request(connection->networkAccessManager(), connection->token());
    qDebug() << "OneDriveEntries:" << request.startRequestGET();
    return CloudStorageEntryList();
}

bool OneDriveDirectory::isRoot() const
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

// False does not tell that the folder has entries, as nothing was looked up.
bool OneDriveDirectory::isEmpty() const
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool OneDriveDirectory::mkDir(const QString &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool OneDriveDirectory::rmDir(const QString &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool OneDriveDirectory::mkPath(const QString &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool OneDriveDirectory::rmPath(const QString &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool OneDriveDirectory::removeRecursively()
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool OneDriveDirectory::existsSubDir(const QString &) const
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool OneDriveDirectory::existsFile(const QString &) const
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool OneDriveDirectory::remove(const QString &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool OneDriveDirectory::rename(const QString &, const QString &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

void OneDriveDirectory::refreshDirectoryMetadata()
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
}

// Gives the same false for a folder that is there; unknown, set by the constructor, has to be
// looked at first.
bool OneDriveDirectory::exists() const
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}
