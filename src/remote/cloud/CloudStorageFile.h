#pragma once
// An abstract cloud file: the download stream of HttpStreamFile plus the
// entry record, and the operations a provider implements: an upload (open
// for writing, write the pieces in order, flush with the source file's time;
// or, for a file small enough, in one request), removal, renaming within its
// folder, copying and a metadata refresh. For a file the size that counts is
// the stream's, set by the metadata refresh and by a finished upload, after
// which the entry describes the file as written.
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

    // The name of a file object from its path: the last part, or the first
    // part when the path ends in "/".
    static QString nameFromPath(const QString &path);

protected:
    QString hash;
};
