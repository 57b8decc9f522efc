/*
 * Turns Dropbox replies into records, reads error summaries and computes the service's content
 * hash. parseFileFields builds on parseEntry and then adds the file's own fields, using readSize
 * so that a bad size turns into a record that does not exist. The summary tests work on plain text
 * and share no state. The hash comes in two forms that must cut the bytes into the same 4 MiB
 * blocks: contentHash pulls from a device, while DropboxContentHasher is fed pieces and carries an
 * open block between calls.
 */
#include "remote/cloud/DropboxMetadata.h"

#include <QCryptographicHash>
#include <QIODevice>

#include <cmath>

namespace {

// Not the service's: the summary of a reply this side could not take.
const char DamagedSummary[] = "damaged_reply/size";

} // namespace

bool DropboxMetadata::readSize(const QJsonValue &value, qint64 *size)
{
    *size = 0;
    // A missing member counts as 0, so a caller that needs the member to be there has to check for
    // it separately. A JSON null is not undefined and is refused below.
    if (value.isUndefined())
        return true;
    if (!value.isDouble())
        return false;
    const double bytes = value.toDouble();
    // 2^63 itself is out of range; a comparison with NaN fails.
    if (!(bytes >= 0.0 && bytes < 9223372036854775808.0) || std::floor(bytes) != bytes)
        return false;
    *size = qint64(bytes);
    return true;
}

bool DropboxMetadata::isDamaged(const QString &errorSummary)
{
    return errorSummary == QLatin1String(DamagedSummary);
}

DropboxFolderMetadata DropboxMetadata::parseEntry(const QVariantMap &map)
{
    DropboxFolderMetadata record;
    // An error reply leaves before the id is read, so exists keeps its default of false.
    if (map.contains(QStringLiteral("error"))) {
        record.errorSummary = map.value(QStringLiteral("error_summary")).toString();
        return record;
    }
    record.id = map.value(QStringLiteral("id")).toString();
    record.name = map.value(QStringLiteral("name")).toString();
    record.pathDisplay = map.value(QStringLiteral("path_display")).toString();
    // Any tag other than "folder", a missing one included, makes the entry a file.
    record.type = map.value(QStringLiteral(".tag")).toString() == QLatin1String("folder")
                      ? CloudStorageEntryType::Directory
                      : CloudStorageEntryType::File;
    // The id alone decides existence: an empty map, as from a reply without the expected object,
    // gives a record that does not exist.
    record.exists = !record.id.isEmpty();
    return record;
}

DropboxFileMetadata DropboxMetadata::parseFileFields(const QVariantMap &map)
{
    DropboxFileMetadata record(parseEntry(map));
    record.clientModified = parseCloudDateTime(map.value(QStringLiteral("client_modified")).toString());
    record.serverModified = parseCloudDateTime(map.value(QStringLiteral("server_modified")).toString());
    // A folder carries no size; a file's that is not a whole number of
    // bytes within range damages the entry.
    const auto size = map.constFind(QStringLiteral("size"));
    // The record stays filled in except for its size, but exists is withdrawn. A summary the
    // service sent itself is kept in preference to the local one.
    if (size != map.cend() && !readSize(QJsonValue::fromVariant(*size), &record.size)) {
        record.exists = false;
        record.size = 0;
        if (record.errorSummary.isEmpty())
            record.errorSummary = QLatin1String(DamagedSummary);
    }
    record.contentHash = map.value(QStringLiteral("content_hash")).toString();
    record.rev = map.value(QStringLiteral("rev")).toString();
    record.downloadable = map.value(QStringLiteral("is_downloadable"), true).toBool();
    return record;
}

bool DropboxMetadata::isPathNotFound(const QString &errorSummary)
{
    // Only the start is compared, so whatever follows the tag, as in "path/not_found/..", does not
    // matter.
    return errorSummary.startsWith(QLatin1String("path/not_found")) ||
           errorSummary.startsWith(QLatin1String("path_lookup/not_found"));
}

QString DropboxMetadata::contentHash(QIODevice &device)
{
    constexpr qint64 BlockBytes = 4 * 1024 * 1024;
    QCryptographicHash whole(QCryptographicHash::Sha256);
    QByteArray block;
    for (;;) {
        // An empty read means the end only if the device agrees; otherwise it is a failure and no
        // hash is given. A device of 10 MiB yields blocks of 4, 4 and 2 MiB, so the outer hash
        // takes three digests of 32 bytes.
        block = device.read(BlockBytes);
        if (block.isEmpty()) {
            if (!device.atEnd())
                return QString();
            break;
        }
        // A device that gives less than a block before its end is read on.
        while (block.size() < BlockBytes && !device.atEnd()) {
            // Block limits must fall at exact multiples of 4 MiB, since a short read hashed as a
            // block of its own would change the result.
            const QByteArray more = device.read(BlockBytes - block.size());
            if (more.isEmpty())
                return QString();
            block += more;
        }
        whole.addData(QCryptographicHash::hash(block, QCryptographicHash::Sha256));
    }
    return QString::fromLatin1(whole.result().toHex());
}

bool DropboxMetadata::isInsufficientSpace(const QString &errorSummary)
{
    // Compares whole parts between slashes, so the tag is found at any depth but not inside a
    // longer word.
    return errorSummary.split(QLatin1Char('/')).contains(QLatin1String("insufficient_space"));
}

namespace {

constexpr qint64 HashBlockBytes = 4 * 1024 * 1024;

} // namespace

DropboxContentHasher::DropboxContentHasher()
    : whole(QCryptographicHash::Sha256), block(QCryptographicHash::Sha256)
{
}

void DropboxContentHasher::reset()
{
    whole.reset();
    block.reset();
    inBlock = 0;
}

void DropboxContentHasher::addData(const QByteArray &data)
{
    // Pieces may be cut anywhere. With 3 MiB in the open block, a piece of 6 MiB gives 1 MiB to
    // close it, 4 MiB as a full block, and 1 MiB that stays open for the next call.
    for (qint64 at = 0; at < data.size();) {
        const qint64 take = qMin(HashBlockBytes - inBlock, qint64(data.size()) - at);
        block.addData(data.constData() + at, int(take));
        inBlock += take;
        at += take;
        if (inBlock == HashBlockBytes) {
            whole.addData(block.result());
            block.reset();
            inBlock = 0;
        }
    }
}

QString DropboxContentHasher::result()
{
    // Closes a shorter last block. When the data ended exactly on a block limit nothing is open,
    // and adding the digest of an empty block would spoil the hash.
    if (inBlock > 0) {
        whole.addData(block.result());
        block.reset();
        inBlock = 0;
    }
    return QString::fromLatin1(whole.result().toHex());
}

bool DropboxMetadata::isWriteConflict(const QString &errorSummary)
{
    return errorSummary.startsWith(QLatin1String("path/conflict/"));
}
