/*
 * Supplies the defaults a provider's folder class can override, among them a readEntries built on
 * its own entryList.
 */
#include "remote/cloud/CloudStorageDirectory.h"

CloudStorageDirectory::CloudStorageDirectory(const QString &name, const QString &path, QObject *parent)
    : QObject(parent), CloudStorageEntry(name, path, CloudStorageEntryType::Directory)
{
}

CloudStorageDirectory::~CloudStorageDirectory() = default;

bool CloudStorageDirectory::isRoot() const
{
    return entryPath.isEmpty() || entryPath == QLatin1String("/");
}

bool CloudStorageDirectory::lastResult()
{
    return lastListingResult;
}

bool CloudStorageDirectory::readEntries(bool recursive, const EntrySink &take)
{
    const CloudStorageEntryList listed = entryList(All, recursive);
    // A failed listing is also an empty list, so the result is checked before anything is handed
    // on.
    if (!lastResult())
        return false;
    for (const CloudStorageEntry &entry : listed)
        take(entry);
    return true;
}
