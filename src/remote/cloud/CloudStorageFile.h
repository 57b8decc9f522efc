#pragma once
// An abstract cloud file: the download stream of HttpStreamFile plus the
// entry record, and the operations a provider implements: an upload (open
// for writing, write the pieces in order, flush with the source file's time;
// or, for a file small enough, in one request), removal, renaming within its
// folder, copying and a metadata refresh. For a file the size that counts is
// the stream's, set by the metadata refresh and by a finished upload, after
// which the entry describes the file as written.
//
// An upload replaces only what the object was told it may replace: by
// default the revision its metadata read named (nothing, when no file stood
// there or no look was made), or the revision given to replaceOnly. A
// provider with revisions has the service refuse the commit when the path
// holds anything else (conflictRefused), so an edit made there after the
// look or the scan, even during the upload, is never overwritten. A removal
// likewise removes only the revision the object's look read, and keeps a
// file changed since (conflictRefused). An upload whose answer was lost is
// looked at before it counts as failed: holding the bytes sent, the file is
// written.
//
// Made by the cloud factories without a parent for one piece of work, owned
// and deleted by the caller, used on the thread that made it. Points to the
// account's connection, which must outlive it.

#include "remote/cloud/CloudStorageEntry.h"
#include "remote/cloud/HttpStreamFile.h"

class CloudStorageFile : public HttpStreamFile, public CloudStorageEntry
{
    Q_OBJECT

public:
    CloudStorageFile(CloudStorageConnection *connection, const QString &path, int method,
                     QObject *parent = nullptr);
    ~CloudStorageFile() override;

    virtual bool openForWrite() = 0;
    virtual bool remove() = 0;
    virtual qint64 write(const QByteArray &data) = 0;
    virtual bool flush() = 0;
    virtual bool flushWithModificationTime(const QDateTime time) = 0;
    virtual bool rename(const QString &newName) = 0;
    virtual bool copy(const QString &path) = 0;
    virtual void refreshFileMetadata() = 0;
    // Files up to this many bytes can go up in one request through
    // uploadWhole; 0 when the provider has no such upload.
    virtual qint64 singleUploadLimit() const { return 0; }
    // Uploads the whole content (an open device, read from its start) and
    // finishes the upload with the time; on success the entry describes the
    // file as the provider stored it.
    virtual bool uploadWhole(QIODevice *content, const QDateTime &time);

    bool exists() const override;
    // The stream's total size, from the provider's metadata.
    qint64 size() const { return fileSize; }
    QString contentHash() const { return hash; }

    // The next upload may replace only the file of this revision (a scan's
    // record of it); an empty text: only a path where nothing stands.
    void replaceOnly(const QString &revision) { replacing = revision; }
    // The last upload (or removal) was refused because the path held
    // something else than what it was allowed to replace (or remove).
    bool conflictRefused() const { return refusedAsConflict; }
    // The last upload was refused because the account has no room left.
    bool refusedForSpace() const { return accountFull; }

    // The name of a file object from its path: the last part, or the first
    // part when the path ends in "/".
    static QString nameFromPath(const QString &path);

protected:
    QString hash;
    // The revision the next upload may replace, in full.
    QString replacing;
    bool refusedAsConflict = false;
    bool accountFull = false;
};
