/*
 * Joins the download stream and the entry record into one file object, naming the entry from its
 * path and refusing single-request uploads unless a provider overrides that.
 */
#include "remote/cloud/CloudStorageFile.h"

#include <QStringList>

CloudStorageFile::CloudStorageFile(CloudStorageConnection *connection, const QString &path, int method,
                                   QObject *parent)
    : HttpStreamFile(connection, path, method, parent),
      CloudStorageEntry(nameFromPath(path), path, CloudStorageEntryType::File)
{
}

CloudStorageFile::~CloudStorageFile() = default;

bool CloudStorageFile::uploadWhole(QIODevice *, const QDateTime &)
{
    errorText = QStringLiteral("this provider has no single-request upload");
    return false;
}

bool CloudStorageFile::exists() const
{
    return entryExists;
}

QString CloudStorageFile::nameFromPath(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    // The split yields at least one part even for an empty path, so both look-ups are valid.
    return parts.last().isEmpty() ? parts.first() : parts.last();
}
