/*
 * Fails each file operation with a warning that names the method, and sends no request to the
 * provider. The constructor marks the entry as unknown with a fixed error text, and no method here
 * changes either, so a caller can tell a failed call from a missing file.
 */
#include "remote/cloud/GoogleDriveFile.h"

#include <QDebug>

GoogleDriveFile::GoogleDriveFile(CloudStorageConnection *connection, const QString &path, QObject *parent)
    : CloudStorageFile(connection, path, 0, parent), connection(connection)
{
    // No look is made: whether the entry is there cannot be told, which is
    // never its absence.
    unknown = true;
    errorText = QStringLiteral("not implemented for this provider");
}

bool GoogleDriveFile::openForWrite()
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool GoogleDriveFile::remove()
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

// Returns -1, the error value of QIODevice, since 0 would read as a write that took no bytes.
qint64 GoogleDriveFile::write(const QByteArray &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return -1;
}

bool GoogleDriveFile::flush()
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool GoogleDriveFile::flushWithModificationTime(const QDateTime)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool GoogleDriveFile::rename(const QString &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool GoogleDriveFile::copy(const QString &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

void GoogleDriveFile::refreshFileMetadata()
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
}

// Read together with unknown: false alone is no proof that the file is missing.
bool GoogleDriveFile::exists() const
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}
