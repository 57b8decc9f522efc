/*
 * Answers the directory operations of this provider without changing anything in the storage.
 * Apart from the listing, the methods that return a value log their signature and give false, so a
 * caller sees a failed call and not a fact about the folder. The inherited unknown and errorText,
 * set in the constructor and left alone by the methods here, tell the two apart.
 */
#include "remote/cloud/GoogleDriveDirectory.h"

#include "remote/cloud/CloudStorageConnection.h"
#include "remote/cloud/GDriveListFilesRequest.h"

#include <QDebug>

GoogleDriveDirectory::GoogleDriveDirectory(CloudStorageConnection *connection, const QString &name,
                                           const QString &path, QObject *parent)
    : CloudStorageDirectory(name, path, parent), connection(connection)
{
    // No look is made: whether the entry is there cannot be told, which is
    // never its absence.
    unknown = true;
    errorText = QStringLiteral("not implemented for this provider");
}

// Filter and recursion are ignored. The connection is dereferenced at once, so it must not be null
// here.
CloudStorageEntryList GoogleDriveDirectory::entryList(int, bool)
{
    GDriveListFilesRequest request(connection->networkAccessManager(), connection->token());
    // The request is sent as an operand of qDebug(): a build with QT_NO_DEBUG_OUTPUT does not
    // evaluate it and sends nothing.
    qDebug() << "GoogleDriveEntries:" << request.startRequestGET();
    return CloudStorageEntryList();
}

bool GoogleDriveDirectory::isRoot() const
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

// False does not mean that the folder has entries.
bool GoogleDriveDirectory::isEmpty() const
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool GoogleDriveDirectory::mkDir(const QString &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool GoogleDriveDirectory::rmDir(const QString &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool GoogleDriveDirectory::mkPath(const QString &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool GoogleDriveDirectory::rmPath(const QString &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool GoogleDriveDirectory::removeRecursively()
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool GoogleDriveDirectory::existsSubDir(const QString &) const
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool GoogleDriveDirectory::existsFile(const QString &) const
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool GoogleDriveDirectory::remove(const QString &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool GoogleDriveDirectory::rename(const QString &, const QString &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

void GoogleDriveDirectory::refreshDirectoryMetadata()
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
}

// A caller must look at unknown before it takes this false for a missing folder.
bool GoogleDriveDirectory::exists() const
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}
