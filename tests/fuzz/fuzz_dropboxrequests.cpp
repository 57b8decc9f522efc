// The Dropbox request classes reading the service's replies: a folder
// listing with its continuation pages (DropboxListFolderRequest), an
// entry's metadata (DropboxEntryMetadataRequest) and the upload session
// (start, append, finish). The replies come from a network access manager
// that answers every call at once with the next part of the input (parts
// are cut at NUL bytes, JSON holds none); the first byte picks the request
// and the HTTP status of the replies. Checks: a listing is whole or empty
// with a reason, never partial; dates are UTC; an error reply never reads
// as an entry that exists; a session call reports success only for a reply
// of status 200.

#include "FuzzTarget.h"

#include "remote/cloud/DropboxEntryMetadataRequest.h"
#include "remote/cloud/DropboxFinishUploadSessionRequest.h"
#include "remote/cloud/DropboxListFolderRequest.h"
#include "remote/cloud/DropboxSessionAppendRequest.h"
#include "remote/cloud/DropboxStartUploadSessionRequest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace {

// A reply that is complete when it is made.
class CannedReply : public QNetworkReply
{
public:
    CannedReply(const QNetworkRequest &request, QNetworkAccessManager::Operation operation, int status,
                const QByteArray &body, QObject *parent)
        : QNetworkReply(parent), body(body)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(operation);
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        if (status != 200)
            setError(QNetworkReply::ContentConflictError, QStringLiteral("HTTP %1").arg(status));
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        setFinished(true);
    }
    void abort() override {}
    qint64 bytesAvailable() const override { return body.size() - at + QIODevice::bytesAvailable(); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, body.size() - at);
        if (n <= 0)
            return n == 0 ? 0 : -1;
        std::copy(body.constData() + at, body.constData() + at + n, data);
        at += int(n);
        return n;
    }

private:
    QByteArray body;
    int at = 0;
};

// Answers each call with the next part, then with empty bodies.
class CannedManager : public QNetworkAccessManager
{
public:
    QList<QByteArray> parts;
    int status = 200;
    int served = 0;

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request, QIODevice *) override
    {
        const QByteArray body = served < parts.size() ? parts.at(served) : QByteArray();
        ++served;
        return new CannedReply(request, operation, status, body, this);
    }
};

bool inUtc(const QDateTime &time)
{
    return !time.isValid() || time.timeSpec() == Qt::UTC;
}

bool isError(const QByteArray &part)
{
    return QJsonDocument::fromJson(part).object().contains(QStringLiteral("error"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Fuzz::application();
    static const int statuses[] = {200, 200, 409, 400};
    CannedManager manager;
    manager.parts = Fuzz::bytes(data + 1, size - 1).split('\0');
    manager.status = statuses[(data[0] / 4) % 4];
    const QString token = QStringLiteral("fuzz-token");
    switch (data[0] % 4) {
    case 0: {
        DropboxListFolderRequest request(&manager, token);
        const CloudStorageEntryList entries = request.listFolder(QStringLiteral("/Docs"), data[0] & 16);
        if (!request.isValid()) {
            FUZZ_CHECK(entries.isEmpty() && !request.failure().isEmpty());
            break;
        }
        // Whole: every page was a reply of status 200, and the last one
        // served said there was no more.
        FUZZ_CHECK(manager.status == 200 && manager.served <= manager.parts.size());
        int listed = 0;
        for (int i = 0; i < manager.served; ++i) {
            FUZZ_CHECK(!isError(manager.parts.at(i)));
            listed += QJsonDocument::fromJson(manager.parts.at(i))
                          .object()
                          .value(QStringLiteral("entries"))
                          .toArray()
                          .size();
        }
        FUZZ_CHECK(QJsonDocument::fromJson(manager.parts.at(manager.served - 1))
                       .object()
                       .value(QStringLiteral("has_more"))
                       .toBool() == false);
        FUZZ_CHECK(entries.size() <= listed);
        for (const CloudStorageEntry &entry : entries)
            FUZZ_CHECK(inUtc(entry.lastModified()));
        break;
    }
    case 1: {
        DropboxEntryMetadataRequest request(&manager, token);
        const DropboxFileMetadata file = request.fileMetadata(QStringLiteral("/Docs/a.txt"));
        FUZZ_CHECK(inUtc(file.clientModified) && inUtc(file.serverModified));
        FUZZ_CHECK(!(file.exists && isError(manager.parts.at(0))));
        DropboxEntryMetadataRequest second(&manager, token);
        const DropboxFolderMetadata folder = second.folderMetadata(QStringLiteral("/Docs"));
        if (manager.parts.size() > 1)
            FUZZ_CHECK(!(folder.exists && isError(manager.parts.at(1))));
        break;
    }
    default: {
        DropboxStartUploadSessionRequest start(&manager, token);
        const QString id = start.startSession();
        if (!id.isEmpty())
            FUZZ_CHECK(manager.status == 200);
        DropboxSessionAppendRequest append(&manager, token);
        if (append.append(QStringLiteral("session"), 0, QByteArray("piece")))
            FUZZ_CHECK(manager.status == 200);
        DropboxFinishUploadSessionRequest finish(&manager, token);
        if (finish.finish(QStringLiteral("session"), 5, QStringLiteral("/Docs/a.txt"),
                          QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC))) {
            FUZZ_CHECK(manager.status == 200);
            FUZZ_CHECK(inUtc(finish.written().clientModified) && inUtc(finish.written().serverModified));
        }
        break;
    }
    }
    return 0;
}
