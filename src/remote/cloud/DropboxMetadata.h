#pragma once
// The metadata records that several Dropbox calls return, and their parsing
// from a reply's variant map. A reply with an "error" member gives a record
// that does not exist and carries the service's "error_summary".

#include "remote/cloud/CloudStorageEntry.h"

#include <QVariantMap>

class QIODevice;

struct DropboxFolderMetadata
{
    bool exists = false;
    QString errorSummary;
    QString id;
    QString name;
    QString pathDisplay;
    CloudStorageEntryType::Value type = CloudStorageEntryType::Directory;
};

struct DropboxFileMetadata : DropboxFolderMetadata
{
    DropboxFileMetadata() { type = CloudStorageEntryType::File; }
    explicit DropboxFileMetadata(const DropboxFolderMetadata &common) : DropboxFolderMetadata(common) {}

    QDateTime clientModified;
    QDateTime serverModified;
    qint64 size = 0;
    QString contentHash;
    QString rev;
};

class DropboxMetadata
{
public:
    static DropboxFolderMetadata parseEntry(const QVariantMap &map);
    static DropboxFileMetadata parseFileFields(const QVariantMap &map);

    // True when the summary says that the path itself is missing (as opposed
    // to a refused token, a limit or a server fault).
    static bool isPathNotFound(const QString &errorSummary);
    // True when the summary says that a write was refused because of what
    // stands at the path (a file of another revision, or one where a new
    // file was to go, or a folder), as the write's mode asked.
    static bool isWriteConflict(const QString &errorSummary);
    // The service's "content_hash" of what the device holds from its
    // position on: the SHA-256 of the SHA-256 digests of its 4 MiB blocks,
    // in lower-case hexadecimal; empty when the device cannot be read.
    static QString contentHash(QIODevice &device);
};
