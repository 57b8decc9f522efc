#pragma once
// One file or folder of a cloud account as a plain value: name, full path
// ("/"-separated, as given or as the provider reports it), the provider's
// identifier, the existence mark from the provider's metadata, type, size,
// modification time (UTC), the file's revision and the reason of the last
// failed operation. Cloud file and folder objects carry one; listings return
// lists of copies. Also the provider-independent codes, the compact form of
// a revision and the text form of cloud time stamps.

#include <QDateTime>
#include <QList>
#include <QString>

namespace CloudStorageEntryType {
enum Value : int
{
    File = 1,
    Directory = 2
};
}

// The cloud providers; destination kinds 4, 5 and 6 correspond to 1, 2 and 3.
namespace CloudProvider {
enum Value : int
{
    None = 0,
    Dropbox = 1,
    GoogleDrive = 2,
    OneDrive = 3
};
}

// A file's revision as the provider names it (Dropbox's "rev": nine or more
// lower-case hexadecimal digits, changed by every write of the file), kept
// in place in 24 bytes, two digits to a byte, since a listing and the
// database keep one for every file. A text that is not such a revision, or
// longer than 46 digits, is not kept: the revision is then unknown, as for a
// provider that names none, and whoever needs it looks the file up.
class CloudRevision
{
public:
    CloudRevision() = default;
    static CloudRevision fromText(const QString &text);
    QString text() const;
    bool isEmpty() const { return digits == 0; }
    bool operator==(const CloudRevision &other) const;
    bool operator!=(const CloudRevision &other) const { return !(*this == other); }

    static constexpr int MaxDigits = 46;

private:
    quint8 digits = 0;
    quint8 packed[MaxDigits / 2] = {};
};
static_assert(sizeof(CloudRevision) == 24, "a revision is kept for every listed file");

class CloudStorageEntry
{
public:
    CloudStorageEntry(const QString &name, const QString &path, const QDateTime &modified, const qint64 &size,
                      const CloudStorageEntryType::Value &type,
                      const CloudRevision &revision = CloudRevision());
    CloudStorageEntry(const QString &name, const QString &path, const CloudStorageEntryType::Value &type);
    CloudStorageEntry(const QString &name, const CloudStorageEntryType::Value &type);
    virtual ~CloudStorageEntry();

    QString name() const { return entryName; }
    QString path() const { return entryPath; }
    qint64 size() const { return entrySize; }
    QString errorString() const { return errorText; }
    QDateTime lastModified() const { return modified; }
    // The file's revision as last read from the provider; empty for a folder,
    // a file not (or no longer) known, or a provider without revisions.
    CloudRevision revision() const { return rev; }
    CloudStorageEntryType::Value type() const { return entryType; }
    QString identifier() const { return id; }
    // The provider hands the file's bytes out (false for a document of its
    // own, which it only shows in its own editor).
    bool isDownloadable() const { return downloadable; }
    void setDownloadable(bool on) { downloadable = on; }
    virtual bool exists() const;
    bool isDir() const { return entryType == CloudStorageEntryType::Directory; }
    QString typeName() const;
    // Same name (exact) and same type; paths are not compared.
    bool sameEntry(const CloudStorageEntry &other) const;
    // The containing folder's path, ending in "/".
    QString parentPath() const;
    // The last metadata look-up could not tell whether the entry exists (the
    // request failed or the provider answered with an error that is not about
    // the path). Such an entry is neither present nor absent.
    bool lookupFailed() const { return unknown; }

protected:
    QString id;
    QString entryName;
    QString entryPath;
    bool entryExists = false;
    CloudStorageEntryType::Value entryType;
    qint64 entrySize = 0;
    QDateTime modified;
    CloudRevision rev;
    QString errorText;
    bool unknown = false;
    bool downloadable = true;
};

using CloudStorageEntryList = QList<CloudStorageEntry>;

// "File", "Directory", "Unknown".
QString cloudEntryTypeName(int type);
// "yyyy-MM-ddTHH:mm:ssZ", UTC; anything else gives a null time.
QDateTime parseCloudDateTime(const QString &text);
// The time in UTC in that form; a null or invalid time gives an empty text.
QString formatCloudDateTime(const QDateTime &time);
