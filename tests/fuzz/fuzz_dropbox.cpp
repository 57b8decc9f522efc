// Replies of the Dropbox service as the cloud back-end reads them: the JSON
// parse (DropboxRequest::parseReply), the metadata records of a reply and of
// each listed entry, and the service's date texts.

#include "FuzzTarget.h"

#include "remote/cloud/CloudStorageEntry.h"
#include "remote/cloud/DropboxMetadata.h"
#include "remote/cloud/DropboxRequest.h"

namespace {

// The reply parser is the requests' own; never instantiated.
class ReplyParser : public DropboxRequest
{
public:
    using DropboxRequest::parseReply;
};

void readRecord(const QVariantMap &map)
{
    const DropboxFolderMetadata folder = DropboxMetadata::parseEntry(map);
    const DropboxFileMetadata file = DropboxMetadata::parseFileFields(map);
    // An error reply never reads as an entry that exists.
    FUZZ_CHECK(!(folder.exists && map.contains(QStringLiteral("error"))));
    // A size is a byte count, whatever the reply says.
    FUZZ_CHECK(file.size >= 0);
    DropboxMetadata::isPathNotFound(folder.errorSummary);
    for (const QDateTime &time : {file.clientModified, file.serverModified})
        FUZZ_CHECK(!time.isValid() || time.timeSpec() == Qt::UTC);
    for (const QString &key : {QStringLiteral("client_modified"), QStringLiteral("server_modified")}) {
        const QDateTime time = parseCloudDateTime(map.value(key).toString());
        FUZZ_CHECK(!time.isValid() || time.timeSpec() == Qt::UTC);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::application();
    QVariantMap map;
    QString error;
    if (!ReplyParser::parseReply(Fuzz::bytes(data, size), &map, &error)) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    readRecord(map);
    readRecord(map.value(QStringLiteral("metadata")).toMap());
    for (const QVariant &entry : map.value(QStringLiteral("entries")).toList())
        readRecord(entry.toMap());
    return 0;
}
