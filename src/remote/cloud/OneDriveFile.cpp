/*
 * Answers the file operations defined here with a logged warning and, where they have a result, a
 * failure value; none of them sends a request. The constructor sets unknown and errorText, which
 * tell a caller that a failure here says nothing about the file itself.
 */
#include "remote/cloud/OneDriveFile.h"

#include <QDebug>

OneDriveFile::OneDriveFile(CloudStorageConnection *connection, const QString &path, QObject *parent)
    : CloudStorageFile(connection, path, 0, parent), connection(connection)
{
    // No look is made: whether the entry is there cannot be told, which is
    // never its absence.
    unknown = true;
    errorText = QStringLiteral("not implemented for this provider");
}

bool OneDriveFile::openForWrite()
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool OneDriveFile::remove()
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

// Returns -1 and not 0, so the failure cannot be taken for a write of no bytes.
qint64 OneDriveFile::write(const QByteArray &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return -1;
}

bool OneDriveFile::flush()
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool OneDriveFile::flushWithModificationTime(const QDateTime)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool OneDriveFile::rename(const QString &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

bool OneDriveFile::copy(const QString &)
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}

void OneDriveFile::refreshFileMetadata()
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
}

bool OneDriveFile::exists() const
{
    qWarning() << "Not implemented" << Q_FUNC_INFO;
    return false;
}
