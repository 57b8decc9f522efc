#pragma once
// A Google Drive folder: the provider signs in but its storage is not implemented.
// Every operation logs "Not implemented" with its signature and fails; the
// listing sends the provider's one listing call, logs the reply and returns
// no entries with lastResult false, so a database over it never changes.
// Made by the cloud factories, owned by the caller; the connection is not
// owned.

#include "remote/cloud/CloudStorageDirectory.h"

class CloudStorageConnection;

class GoogleDriveDirectory : public CloudStorageDirectory
{
    Q_OBJECT

public:
    GoogleDriveDirectory(CloudStorageConnection *connection, const QString &name, const QString &path,
                         QObject *parent = nullptr);

    bool isRoot() const override;
    CloudStorageEntryList entryList(int filter, bool recursive) override;
    bool isEmpty() const override;
    bool mkDir(const QString &name) override;
    bool rmDir(const QString &name) override;
    bool mkPath(const QString &path) override;
    bool rmPath(const QString &path) override;
    bool removeRecursively() override;
    bool existsSubDir(const QString &name) const override;
    bool existsFile(const QString &name) const override;
    bool remove(const QString &name) override;
    bool rename(const QString &oldName, const QString &newName) override;
    void refreshDirectoryMetadata() override;
    bool exists() const override;

private:
    CloudStorageConnection *connection;
};
