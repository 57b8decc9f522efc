#include "remote/cloud/DropboxMetadata.h"

#include <QCryptographicHash>
#include <QIODevice>

DropboxFolderMetadata DropboxMetadata::parseEntry(const QVariantMap &map)
{
    DropboxFolderMetadata record;
    if (map.contains(QStringLiteral("error"))) {
        record.errorSummary = map.value(QStringLiteral("error_summary")).toString();
        return record;
    }
    record.id = map.value(QStringLiteral("id")).toString();
    record.name = map.value(QStringLiteral("name")).toString();
    record.pathDisplay = map.value(QStringLiteral("path_display")).toString();
    record.type = map.value(QStringLiteral(".tag")).toString() == QLatin1String("folder")
                      ? CloudStorageEntryType::Directory
                      : CloudStorageEntryType::File;
    record.exists = !record.id.isEmpty();
    return record;
}

DropboxFileMetadata DropboxMetadata::parseFileFields(const QVariantMap &map)
{
    DropboxFileMetadata record(parseEntry(map));
    record.clientModified = parseCloudDateTime(map.value(QStringLiteral("client_modified")).toString());
    record.serverModified = parseCloudDateTime(map.value(QStringLiteral("server_modified")).toString());
    record.size = map.value(QStringLiteral("size")).toLongLong();
    record.contentHash = map.value(QStringLiteral("content_hash")).toString();
    record.rev = map.value(QStringLiteral("rev")).toString();
    return record;
}

bool DropboxMetadata::isPathNotFound(const QString &errorSummary)
{
    return errorSummary.startsWith(QLatin1String("path/not_found")) ||
           errorSummary.startsWith(QLatin1String("path_lookup/not_found"));
}

QString DropboxMetadata::contentHash(QIODevice &device)
{
    constexpr qint64 BlockBytes = 4 * 1024 * 1024;
    QCryptographicHash whole(QCryptographicHash::Sha256);
    QByteArray block;
    for (;;) {
        block = device.read(BlockBytes);
        if (block.isEmpty()) {
            if (!device.atEnd())
                return QString();
            break;
        }
        // A device that gives less than a block before its end is read on.
        while (block.size() < BlockBytes && !device.atEnd()) {
            const QByteArray more = device.read(BlockBytes - block.size());
            if (more.isEmpty())
                return QString();
            block += more;
        }
        whole.addData(QCryptographicHash::hash(block, QCryptographicHash::Sha256));
    }
    return QString::fromLatin1(whole.result().toHex());
}

bool DropboxMetadata::isWriteConflict(const QString &errorSummary)
{
    return errorSummary.startsWith(QLatin1String("path/conflict/"));
}
