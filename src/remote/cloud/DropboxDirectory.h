#pragma once
// A folder of a Dropbox account behind the abstract folder interface. Every
// operation is one or two Dropbox requests made on the calling thread with
// the account's current token. A folder other than the account's root reads
// its metadata when it is made; the root exists without a request.
//
// Made by the cloud factories for one piece of work, owned and deleted by the
// caller; the connection is not owned and must outlive it.

#include "remote/cloud/CloudStorageDirectory.h"

class CloudStorageConnection;

class DropboxDirectory : public CloudStorageDirectory
{
    Q_OBJECT

public:
    DropboxDirectory(CloudStorageConnection *connection, const QString &name, const QString &path,
                     QObject *parent = nullptr);

    CloudStorageEntryList entryList(int filter, bool recursive) override;
    // Page by page: at most one page of the listing is held at a time.
    bool readEntries(bool recursive, const EntrySink &take) override;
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
    bool answers() override;

    // The path of a child named relative to this folder.
    QString childPath(const QString &name) const;

private:
    bool containsEntry(const CloudStorageEntry &probe, int filter) const;

    CloudStorageConnection *connection;
};
