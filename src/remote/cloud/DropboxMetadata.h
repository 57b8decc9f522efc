#pragma once
// The metadata records that several Dropbox calls return, and their parsing
// from a reply's variant map. A reply with an "error" member gives a record
// that does not exist and carries the service's "error_summary".

#include "remote/cloud/CloudStorageEntry.h"

#include <QCryptographicHash>
#include <QJsonValue>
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
    // False only where the service says it will not hand the file out.
    bool downloadable = true;
};

// The service's "content_hash" of bytes handed over piece by piece (an
// upload session's appends), without keeping them: the SHA-256 of the
// SHA-256 digests of its 4 MiB blocks, in lower-case hexadecimal.
class DropboxContentHasher
{
public:
    DropboxContentHasher();
    void addData(const QByteArray &data);
    // Starts again from nothing.
    void reset();
    // The hash of everything added; the hasher is used up.
    QString result();

private:
    QCryptographicHash whole;
    QCryptographicHash block;
    qint64 inBlock = 0;
};

class DropboxMetadata
{
public:
    static DropboxFolderMetadata parseEntry(const QVariantMap &map);
    // A record whose "size" is no byte count (beyond 64 bits, negative, a
    // fraction, not a number) describes nothing: it does not exist and says
    // so in its error summary (isDamaged), which is no "not found".
    static DropboxFileMetadata parseFileFields(const QVariantMap &map);
    // A "size" as the service defines it: a whole number from 0 below 2^63;
    // a missing one is 0. False for anything else, which no reader may
    // take as a size.
    static bool readSize(const QJsonValue &value, qint64 *size);
    static bool isDamaged(const QString &errorSummary);

    // True when the summary says that the path itself is missing (as opposed
    // to a refused token, a limit or a server fault).
    static bool isPathNotFound(const QString &errorSummary);
    // True when the summary says that a write was refused because of what
    // stands at the path (a file of another revision, or one where a new
    // file was to go, or a folder), as the write's mode asked.
    static bool isWriteConflict(const QString &errorSummary);
    // True when the summary says that the account has no room left for the
    // write ("path/insufficient_space", wherever the route puts it).
    static bool isInsufficientSpace(const QString &errorSummary);
    // The service's "content_hash" of what the device holds from its
    // position on: the SHA-256 of the SHA-256 digests of its 4 MiB blocks,
    // in lower-case hexadecimal; empty when the device cannot be read.
    static QString contentHash(QIODevice &device);
};
