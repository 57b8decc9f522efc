/*
 * Carries out folder operations by making a short-lived request object for each call, with the
 * token the connection holds at that moment. Listings go through entryList, which collects
 * everything, or readEntries, which hands entries to a callback; the existence and emptiness
 * checks are built on entryList. Both listing methods record their outcome in lastListingResult,
 * listingReset and errorText, so an empty list means an empty folder only when lastListingResult
 * is true. Changes to children turn the name into a full path with childPath first.
 */
#include "remote/cloud/DropboxDirectory.h"

#include "remote/cloud/CloudStorageConnection.h"
#include "remote/cloud/DropboxCreateFolderRequest.h"
#include "remote/cloud/DropboxDeleteEntryRequest.h"
#include "remote/cloud/DropboxEntryMetadataRequest.h"
#include "remote/cloud/DropboxListFolderRequest.h"
#include "remote/cloud/DropboxMoveEntryRequest.h"

DropboxDirectory::DropboxDirectory(CloudStorageConnection *connection, const QString &name,
                                   const QString &path, QObject *parent)
    : CloudStorageDirectory(name, path, parent), connection(connection)
{
    // The root has no metadata to look up, so it is taken to exist without asking the service.
    if (isRoot())
        entryExists = true;
    else
        refreshDirectoryMetadata();
}

QString DropboxDirectory::childPath(const QString &name) const
{
    // The root is handled apart so that its children get a single leading slash: "docs" becomes
    // "/docs" here, and "/work/docs" below a folder "/work".
    if (isRoot())
        return QLatin1Char('/') + name;
    return entryPath + QLatin1Char('/') + name;
}

CloudStorageEntryList DropboxDirectory::entryList(int filter, bool recursive)
{
    CloudStorageEntryList listed;
    // A listing to start again is read once more, each entry after its
    // folder's.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A new request for each attempt, so nothing of the broken listing is carried into the
        // second one.
        DropboxListFolderRequest request(connection->networkAccessManager(), connection->token());
        listed = request.listFolder(entryPath, recursive,
                                    parentsFirst || attempt > 0 ? DropboxListFolderRequest::ParentsFirst
                                                                : DropboxListFolderRequest::AsListed);
        lastListingResult = request.isValid();
        listingReset = request.wasReset();
        errorText = request.failure();
        // Only a reset earns the second attempt; any other failure ends the loop at once. After a
        // second reset the loop runs out with listingReset still true.
        if (lastListingResult || !listingReset)
            break;
    }
    // Entries gathered before a failure are dropped, so a caller does not mistake part of a folder
    // for the whole.
    if (!lastListingResult)
        return CloudStorageEntryList();
    errorText.clear();
    // Any filter value other than Folders or Files, All included, returns the listing as it came.
    if (filter != Folders && filter != Files)
        return listed;
    const CloudStorageEntryType::Value wanted =
        filter == Folders ? CloudStorageEntryType::Directory : CloudStorageEntryType::File;
    CloudStorageEntryList kept;
    for (const CloudStorageEntry &entry : listed) {
        if (entry.type() == wanted)
            kept.append(entry);
    }
    return kept;
}

bool DropboxDirectory::readEntries(bool recursive, const EntrySink &take)
{
    // Unlike entryList, a reset is not retried here: entries may already have gone to take and
    // cannot be called back. The caller gets false with listingReset set and has to start over
    // itself.
    DropboxListFolderRequest request(connection->networkAccessManager(), connection->token());
    lastListingResult = request.listFolder(entryPath, recursive, take,
                                           parentsFirst ? DropboxListFolderRequest::ParentsFirst
                                                        : DropboxListFolderRequest::AsListed);
    listingReset = request.wasReset();
    errorText = lastListingResult ? QString() : request.failure();
    return lastListingResult;
}

bool DropboxDirectory::containsEntry(const CloudStorageEntry &probe, int filter) const
{
    // The cast is needed because entryList updates the listing state. A failed listing comes back
    // empty, so false may also mean that the folder could not be read; lastListingResult tells the
    // two apart.
    const CloudStorageEntryList listed = const_cast<DropboxDirectory *>(this)->entryList(filter, false);
    for (const CloudStorageEntry &entry : listed) {
        if (entry.sameEntry(probe))
            return true;
    }
    return false;
}

bool DropboxDirectory::isEmpty() const
{
    auto *self = const_cast<DropboxDirectory *>(this);
    // The order matters: entryList has to run first, as it sets the lastListingResult tested after
    // it. A folder that could not be listed is therefore reported as not empty.
    return self->entryList(All, false).isEmpty() && self->lastListingResult;
}

bool DropboxDirectory::mkDir(const QString &name)
{
    if (name.isEmpty())
        return true;
    DropboxCreateFolderRequest request(connection->networkAccessManager(), connection->token());
    // With autorename off, a name already taken is a failure instead of a folder created under
    // another name.
    const bool ok = request.createFolder(childPath(name), false);
    errorText = ok ? QString() : request.errorString();
    return ok;
}

bool DropboxDirectory::rmDir(const QString &name)
{
    if (name.isEmpty())
        return true;
    DropboxDeleteEntryRequest request(connection->networkAccessManager(), connection->token());
    const bool ok = request.deleteEntry(childPath(name), CloudStorageEntryType::Directory);
    errorText = ok ? QString() : request.errorString();
    return ok;
}

bool DropboxDirectory::mkPath(const QString &path)
{
    // One request is enough for a nested path such as "a/b", because the service creates the
    // missing parents.
    return mkDir(path);
}

bool DropboxDirectory::rmPath(const QString &path)
{
    if (path.isEmpty())
        return true;
    const QString first = path.split(QLatin1Char('/')).first();
    if (first.isEmpty())
        return true;
    return rmDir(first);
}

bool DropboxDirectory::removeRecursively()
{
    DropboxDeleteEntryRequest request(connection->networkAccessManager(), connection->token());
    const bool ok = request.deleteEntry(entryPath, CloudStorageEntryType::Directory);
    errorText = ok ? QString() : request.errorString();
    return ok;
}

bool DropboxDirectory::existsSubDir(const QString &name) const
{
    // The listing is not recursive, so only direct children are compared.
    return containsEntry(CloudStorageEntry(name, CloudStorageEntryType::Directory), Folders);
}

bool DropboxDirectory::existsFile(const QString &name) const
{
    return containsEntry(CloudStorageEntry(name, CloudStorageEntryType::File), Files);
}

bool DropboxDirectory::remove(const QString &name)
{
    return rmDir(name);
}

bool DropboxDirectory::rename(const QString &oldName, const QString &newName)
{
    // An unchanged name counts as done without a request, which the service might refuse.
    if (oldName == newName)
        return true;
    DropboxMoveEntryRequest request(connection->networkAccessManager(), connection->token());
    const bool ok =
        request.moveEntry(childPath(oldName), childPath(newName), CloudStorageEntryType::Directory);
    errorText = ok ? QString() : request.errorString();
    return ok;
}

void DropboxDirectory::refreshDirectoryMetadata()
{
    DropboxEntryMetadataRequest request(connection->networkAccessManager(), connection->token());
    const DropboxFolderMetadata record = request.folderMetadata(entryPath);
    entryExists = record.exists;
    errorText = record.errorSummary;
    id = record.id;
    entryType = record.type;
    // Separates "the service says nothing is there" from "the question was not answered": only the
    // second sets unknown, so a network fault is not taken for a missing folder.
    unknown = !record.exists && !DropboxMetadata::isPathNotFound(record.errorSummary);
    if (unknown && errorText.isEmpty())
        errorText = request.errorString();
    // Name and path are replaced only by a record that was found. After a failure the old path
    // stays, and a later refresh asks for the same folder again.
    if (record.exists) {
        entryName = record.name;
        entryPath = record.pathDisplay;
    }
}

bool DropboxDirectory::answers()
{
    // Below the root the last metadata look-up already gives the answer, so no request is sent.
    // The root has had no such look-up and must be probed with a listing request.
    if (!isRoot())
        return !lookupFailed();
    DropboxListFolderRequest request(connection->networkAccessManager(), connection->token());
    return request.answers(entryPath);
}
