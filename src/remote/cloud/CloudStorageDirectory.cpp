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
