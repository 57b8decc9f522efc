#pragma once
// A Google Drive file: the provider signs in but its storage is not implemented.
// Every operation logs "Not implemented" with its signature and fails; the
// inherited stream has no download address, so it cannot be opened. Made by
// the cloud factories, owned by the caller; the connection is not owned.

#include "remote/cloud/CloudStorageFile.h"

class GoogleDriveFile : public CloudStorageFile
{
    Q_OBJECT

public:
    GoogleDriveFile(CloudStorageConnection *connection, const QString &path, QObject *parent = nullptr);

    bool openForWrite() override;
    bool remove() override;
    qint64 write(const QByteArray &data) override;
    bool flush() override;
    bool flushWithModificationTime(const QDateTime time) override;
    bool rename(const QString &newName) override;
    bool copy(const QString &path) override;
    void refreshFileMetadata() override;
    bool exists() const override;

private:
    CloudStorageConnection *connection;
};
