#pragma once
// An abstract cloud folder: listing (direct or whole subtree, filtered to
// folders, files or everything), existence tests of children, creation,
// removal, renaming and a metadata refresh, implemented by each provider.
// lastResult tells whether the last listing was obtained; a failed listing
// is an empty list with lastResult false and the reason in errorString, never
// an empty folder.
//
// Made by the cloud factories without a parent for one piece of work, owned
// and deleted by the caller, used on the thread that made it. Points to the
// account's connection, which must outlive it.

#include "remote/cloud/CloudStorageEntry.h"

#include <QObject>

#include <functional>

class CloudStorageDirectory : public QObject, public CloudStorageEntry
{
    Q_OBJECT

public:
    // Listing filters.
    enum Filter
    {
        Folders = 1,
        Files = 2,
        All = 3
    };

    CloudStorageDirectory(const QString &name, const QString &path, QObject *parent = nullptr);
    ~CloudStorageDirectory() override;

    // The path is empty or "/".
    virtual bool isRoot() const;
    virtual bool lastResult();
    virtual CloudStorageEntryList entryList(int filter, bool recursive) = 0;
    // Hands every entry of the listing (folders and files) to take as it is
    // read, instead of keeping the whole listing: true when it was read
    // whole; otherwise lastResult is false and what was handed over says
    // nothing. An entry may come before its parent folder's entry, under
    // that folder's path as the entry displays it; should the folder's entry
    // show another, the listing fails as reset. With setParentsFirst, each
    // entry comes after its parent folder's entry (where the listing holds
    // one), at the cost of holding those listed early. This base lists
    // first and then hands on.
    using EntrySink = std::function<void(const CloudStorageEntry &)>;
    virtual bool readEntries(bool recursive, const EntrySink &take);
    void setParentsFirst(bool inOrder) { parentsFirst = inOrder; }
    // The last listing failed and may be read once more from its start
    // (entryList does so itself): the provider asked for it, or an entry
    // came under a path its folder's entry did not confirm (read it again
    // with setParentsFirst). What readEntries handed over says nothing.
    bool listingWasReset() const { return listingReset; }
    virtual bool isEmpty() const = 0;
    virtual bool mkDir(const QString &name) = 0;
    virtual bool rmDir(const QString &name) = 0;
    virtual bool mkPath(const QString &path) = 0;
    virtual bool rmPath(const QString &path) = 0;
    virtual bool removeRecursively() = 0;
    // A child of that name among the folder's direct entries; false also
    // when the listing failed (lastResult false), which is no absence.
    virtual bool existsSubDir(const QString &name) const = 0;
    virtual bool existsFile(const QString &name) const = 0;
    virtual bool remove(const QString &name) = 0;
    virtual bool rename(const QString &oldName, const QString &newName) = 0;
    virtual void refreshDirectoryMetadata() = 0;
    // The account answered for this folder: its look when the object was
    // made did not fail. The account's root, whose object makes no look,
    // asks for a one-entry listing of it instead.
    virtual bool answers() { return !lookupFailed(); }

protected:
    bool lastListingResult = false;
    bool listingReset = false;
    bool parentsFirst = false;
};
