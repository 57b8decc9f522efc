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
//
// With the input's top bit set the replies turn the request away instead,
// for load (429) or a server fault (5xx), and the first part is their
// Retry-After header: the request tries again within its bounds and fails,
// and every wait read from such a reply (header or body) is the one named,
// held to the cap.

#include "FuzzTarget.h"

#include "remote/cloud/CloudSettings.h"
#include "remote/cloud/DropboxEntryMetadataRequest.h"
#include "remote/cloud/DropboxFinishUploadSessionRequest.h"
#include "remote/cloud/DropboxListFolderRequest.h"
#include "remote/cloud/DropboxSessionAppendRequest.h"
#include "remote/cloud/DropboxStartUploadSessionRequest.h"
#include "remote/cloud/HttpRequest.h"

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
                const QByteArray &body, const QByteArray &retryAfter, QObject *parent)
        : QNetworkReply(parent), body(body)
    {
        if (!retryAfter.isNull())
            setRawHeader("Retry-After", retryAfter);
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
    QByteArray retryAfter; // null: no such header
    int served = 0;

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request, QIODevice *) override
    {
        const QByteArray body = served < parts.size() ? parts.at(served) : QByteArray();
        ++served;
        return new CannedReply(request, operation, status, body, retryAfter, this);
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

// The longest wait, kept short so that the requests' pauses cost the run
// nothing; the settings go to the run's own folder, never the user's.
constexpr int CapMs = 5;

void shortenWaits()
{
    static const bool done = [] {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(Fuzz::scratch() + QStringLiteral("/config")));
        CloudSettings::setValue(CloudSettings::RetryMaxWaitMs, QString::number(CapMs));
        return true;
    }();
    Q_UNUSED(done)
}

// Every wait read from a reply that turns a request away.
void checkWaits(const QByteArray &retryAfter, const QList<QByteArray> &bodies)
{
    bool whole = false;
    const qint64 seconds = retryAfter.trimmed().toLongLong(&whole);
    for (int attempt = 0; attempt < 4; ++attempt) {
        for (int i = 0; i < qMin(bodies.size(), 4); ++i) {
            const int wait = HttpRequest::retryDelayMs(attempt, retryAfter, bodies.at(i));
            FUZZ_CHECK(wait >= 0 && wait <= CapMs);
            if (whole && seconds >= 0)
                FUZZ_CHECK(wait == (double(seconds) * 1000.0 >= CapMs ? CapMs : int(seconds * 1000)));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Fuzz::application();
    shortenWaits();
    static const int statuses[] = {200, 200, 409, 400};
    static const int refusals[] = {429, 500, 503, 504};
    CannedManager manager;
    manager.parts = Fuzz::bytes(data + 1, size - 1).split('\0');
    const bool turnedAway = data[0] & 128;
    manager.status = (turnedAway ? refusals : statuses)[(data[0] / 4) % 4];
    if (turnedAway) {
        manager.retryAfter = manager.parts.takeFirst();
        if (manager.parts.isEmpty())
            manager.parts << QByteArray();
        checkWaits(manager.retryAfter, manager.parts);
    }
    const QString token = QStringLiteral("fuzz-token");
    switch (data[0] % 4) {
    case 0: {
        DropboxListFolderRequest request(&manager, token);
        const CloudStorageEntryList entries = request.listFolder(QStringLiteral("/Docs"), data[0] & 16);
        FUZZ_CHECK(!(turnedAway && request.isValid()));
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
            FUZZ_CHECK(inUtc(entry.lastModified()) && entry.size() >= 0);
        break;
    }
    case 1: {
        DropboxEntryMetadataRequest request(&manager, token);
        const DropboxFileMetadata file = request.fileMetadata(QStringLiteral("/Docs/a.txt"));
        FUZZ_CHECK(inUtc(file.clientModified) && inUtc(file.serverModified));
        FUZZ_CHECK(!(file.exists && (turnedAway || isError(manager.parts.at(0)))));
        DropboxEntryMetadataRequest second(&manager, token);
        const DropboxFolderMetadata folder = second.folderMetadata(QStringLiteral("/Docs"));
        if (manager.parts.size() > 1)
            FUZZ_CHECK(!(folder.exists && (turnedAway || isError(manager.parts.at(1)))));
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
