/*
 * Runs one web request to its end while the caller blocks, and decides after each failed sending
 * whether to renew the token, wait and repeat, or give up. The start methods check the method code
 * and call runRequest(), which picks the thread's way of waiting and calls executeRequest(); that
 * loops over sendOnce(), which sends, waits and reads the status. The sendings share reply,
 * httpCode and networkError, and each one resets or replaces them, so after the call they describe
 * the last sending. The static functions judge an answer from its status, headers and body alone.
 */
#include "remote/cloud/HttpRequest.h"

#include "remote/cloud/CloudSettings.h"
#include "remote/cloud/CloudStorageConnection.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QThread>
#include <QTimer>

const char HttpJsonContentType[] = "application/json";
const char HttpUserAgent[] = "XELTandrel";

// An empty address is only logged here. The token goes into the header at once; executeRequest()
// replaces it there after a refresh.
HttpRequest::HttpRequest(QNetworkAccessManager *manager, const QUrl &url, int method, const QByteArray &token,
                         const QString &name, QObject *parent)
    : QObject(parent), manager(manager), name(name), method(method), url(url)
{
    if (url.isEmpty())
        qWarning() << "HTTP: ERROR: urlPath is empty";
    request.setRawHeader("Authorization", QByteArray("Bearer ") + token);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray(HttpUserAgent));
}

// The manager is the parent of its replies, so without this delete each reply would stay in memory
// as long as the account's manager.
HttpRequest::~HttpRequest()
{
    delete reply;
}

QString HttpRequest::logPrefix() const
{
    return QStringLiteral("HTTPR ") + name.trimmed();
}

// Reading consumes the reply: a second call would return an empty array. Without a reply the body
// is empty as well.
QByteArray HttpRequest::replyBody() const
{
    return reply ? reply->readAll() : QByteArray();
}

// The method code given to the constructor decides, and a mismatch returns empty before anything
// is sent. A failed request also gives an empty array, though the server may have sent an error
// document; httpStatus() and errorString() tell more.
QByteArray HttpRequest::startRequestGET()
{
    if (method != Get) {
        qWarning() << "ERROR: HttpRequest is not mutable.. Aborting second call to startRequestGET";
        return QByteArray();
    }
    if (!runRequest()) {
        qWarning() << logPrefix() << "Sending Request Failed!!!!!";
        return QByteArray();
    }
    return replyBody();
}

QByteArray HttpRequest::startRequestPOST(const QByteArray &body)
{
    if (method != Post) {
        qWarning() << "HTTP: ERROR: HttpRequest is not mutable. Aborting second call to startRequestPOST";
        return QByteArray();
    }
    this->body = body;
    if (!runRequest())
        qWarning() << logPrefix() << "Sending Request Failed!!!!!";
    return replyBody();
}

// Passes an empty byte body, because sendOnce() prefers bodyDevice whenever it is set.
QByteArray HttpRequest::startRequestPOST(QIODevice *device)
{
    bodyDevice = device;
    return startRequestPOST(QByteArray());
}

bool HttpRequest::runRequest()
{
    bool status = false;
    QCoreApplication *app = QCoreApplication::instance();
    if (app && app->thread() == QThread::currentThread()) {
        // Queued, so that slotRequest() runs inside loop.exec(). Called directly it would quit a
        // loop not yet started, which has no effect, and exec() would then never return. The
        // reference to status stays valid because this frame waits for the loop.
        QMetaObject::invokeMethod(
            this, [this, &status] { slotRequest(&status, &loop); }, Qt::QueuedConnection);
        loop.exec();
    } else {
        slotRequest(&status, nullptr);
    }
    // Called once for each execution, after the last retry and also after a failure, so the
    // handler must check the codes it is given.
    onResponse(networkError, httpCode, redirected);
    return status;
}

void HttpRequest::slotRequest(bool *status, QEventLoop *loop)
{
    *status = executeRequest();
    if (loop)
        loop->quit();
}

// Loops until a sending succeeds or its failure allows no further try. A refused token and a
// refusal for load are counted apart: the first is allowed one refresh, the second as many repeats
// as mayRetry() grants.
bool HttpRequest::executeRequest()
{
    bool refreshed = false;
    for (int attempt = 0;; ++attempt) {
        if (sendOnce())
            return true;
        // A time-out or an ending thread aborts the reply, which closes it; httpCode is then still
        // 0, so neither is tried again.
        if (!reply || !reply->isOpen())
            return false;
        // Peeked and not read, so that replyBody() can still hand the error document to the
        // request class.
        const QByteArray answer = reply->peek(reply->bytesAvailable());
        if (mayRefreshToken && isRefusedToken(httpCode, answer)) {
            CloudStorageConnection *account = CloudStorageConnection::owning(manager);
            if (refreshed) {
                // A token the provider has just issued, refused too.
                if (account)
                    account->signInWithdrawn();
                return false;
            }
            refreshed = true;
            if (!account || !account->refreshAccessToken())
                return false;
            request.setRawHeader("Authorization", QByteArray("Bearer ") + account->token().toUtf8());
            // Cancels the ++attempt that continue runs, so the sending with the new token uses up
            // no retry: attempt 0 becomes -1 and then 0 again. The flag refreshed keeps this from
            // going on forever.
            --attempt;
            continue;
        }
        if (!mayRetry(attempt, answer))
            return false;
        const int waitMs = retryDelayMs(attempt, reply->rawHeader("Retry-After"), answer);
        qWarning() << logPrefix() << "HTTP" << httpCode << "- trying again in" << waitMs << "ms";
        pause(waitMs);
    }
}

bool HttpRequest::mayRetry(int attempt, const QByteArray &answer) const
{
    // With a setting of 3, attempts 0, 1 and 2 may be repeated, which makes four sendings at most,
    // plus one after a token refresh.
    if (attempt >= CloudSettings::number(CloudSettings::RetryAttempts))
        return false;
    if (CloudStorageConnection::aborted(manager))
        return false;
    // A refusal for load was not carried out and may be repeated for any request. After a 408 or
    // 5xx the request may have taken effect, so those depend on repeatAfterServerFault.
    return isRefusalForLoad(httpCode, answer) ||
           (repeatAfterServerFault && (httpCode == 408 || (httpCode >= 500 && httpCode <= 599)));
}

bool HttpRequest::isRefusalForLoad(int httpCode, const QByteArray &body)
{
    if (httpCode == 429)
        return true;
    if (httpCode != 409)
        return false;
    // Wherever the route puts it: at the top, under "path", as a reason.
    const QString summary =
        QJsonDocument::fromJson(body).object().value(QStringLiteral("error_summary")).toString();
    // Compares whole segments: "path/too_many_write_operations/" splits into "path",
    // "too_many_write_operations" and an empty one, and matches. A body that is not JSON gives an
    // empty summary and no match.
    return summary.split(QLatin1Char('/')).contains(QLatin1String("too_many_write_operations"));
}

// Takes the first source that yields a wait: the header as seconds, the header as a date, the
// body's "retry_after", then the doubling base. A negative ms means that none has been found yet,
// so a wait of 0 is a valid answer and ends the search.
int HttpRequest::retryDelayMs(int attempt, const QByteArray &retryAfterHeader, const QByteArray &body)
{
    const qint64 cap = qMax(0, CloudSettings::number(CloudSettings::RetryMaxWaitMs));
    // The reply may name any number of seconds: each is held to the cap
    // before it becomes milliseconds, so no product leaves the range.
    qint64 ms = -1;
    bool ok = false;
    const qint64 seconds = retryAfterHeader.trimmed().toLongLong(&ok);
    if (ok && seconds >= 0) {
        // With a cap of 30000, "7" gives 7000, and "120" is above 30000 / 1000 = 30 and gives
        // 30000.
        ms = seconds > cap / 1000 ? cap : seconds * 1000;
    } else if (!retryAfterHeader.isEmpty()) {
        // The C locale reads the English day and month names whatever the user's language. GMT is
        // only literal text in the pattern, so the result is rebuilt as UTC below; otherwise it
        // would count as local time. A date in the past gives 0.
        const QDateTime at = QLocale::c().toDateTime(QString::fromLatin1(retryAfterHeader.trimmed()),
                                                     QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
        if (at.isValid())
            ms = qBound<qint64>(
                0, QDateTime::currentDateTimeUtc().msecsTo(QDateTime(at.date(), at.time(), Qt::UTC)), cap);
    }
    if (ms < 0) {
        const QJsonValue after = QJsonDocument::fromJson(body)
                                     .object()
                                     .value(QStringLiteral("error"))
                                     .toObject()
                                     .value(QStringLiteral("retry_after"));
        // NaN fails the comparison; an infinite wait is the cap.
        const double named = after.toDouble(-1);
        // The number may have a fraction: 2.5 seconds become 2500 ms.
        if (after.isDouble() && named >= 0)
            ms = named * 1000.0 >= double(cap) ? cap : qint64(named * 1000.0);
    }
    if (ms < 0) {
        const qint64 base = qMax(0, CloudSettings::number(CloudSettings::RetryBaseMs));
        // A base of 500 gives 500, 1000, 2000 and 4000 for attempts 0 to 3. The shift stops at 20,
        // which keeps any int base within 64 bits; the cap below then applies.
        ms = base << qBound(0, attempt, 20);
    }
    return int(qMin(ms, cap));
}

// The reason is looked for in the error's ".tag" and, failing that, at the start of
// "error_summary", which may carry a suffix. A 401 with another reason or without a JSON body is
// not an expired token.
bool HttpRequest::isExpiredToken(int httpCode, const QByteArray &body)
{
    if (httpCode != 401)
        return false;
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    return answer.value(QStringLiteral("error")).toObject().value(QStringLiteral(".tag")).toString() ==
               QLatin1String("expired_access_token") ||
           answer.value(QStringLiteral("error_summary"))
               .toString()
               .startsWith(QLatin1String("expired_access_token"));
}

// Widens isExpiredToken() by "invalid_access_token". Other 401 answers stay false, so
// executeRequest() does not spend a refresh on them.
bool HttpRequest::isRefusedToken(int httpCode, const QByteArray &body)
{
    if (httpCode != 401)
        return false;
    if (isExpiredToken(httpCode, body))
        return true;
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    return answer.value(QStringLiteral("error")).toObject().value(QStringLiteral(".tag")).toString() ==
               QLatin1String("invalid_access_token") ||
           answer.value(QStringLiteral("error_summary"))
               .toString()
               .startsWith(QLatin1String("invalid_access_token"));
}

// Blocks the caller but not its thread's events, so other slots may run during the wait. For 0 or
// less it returns without delivering any events.
void HttpRequest::pause(int ms)
{
    if (ms <= 0)
        return;
    QEventLoop wait;
    QTimer::singleShot(ms, &wait, &QEventLoop::quit);
    wait.exec();
}

// Sends the request as it now stands and waits for the whole answer. The results of the previous
// sending are cleared first, since a time-out leaves without calling processReply() and must not
// show an old status.
bool HttpRequest::sendOnce()
{
    timedOut = false;
    processed = false;
    httpCode = 0;
    networkError = QNetworkReply::NoError;
    QUrl target = url;
    if (!query.isEmpty())
        target.setQuery(query);
    request.setUrl(target);

    // Starts as the present reply, so a method code outside the cases sends nothing; at a first
    // sending that leaves a null reply and ends in the failure below.
    QNetworkReply *next = reply;
    switch (method) {
    case Head:
        next = manager->head(request);
        break;
    case Get:
        next = manager->get(request);
        break;
    case Put:
        if (body.isEmpty()) {
            qWarning() << logPrefix() << "HTTP: ERROR: no out: " << body;
            next = nullptr;
            break;
        }
        qDebug() << logPrefix() << "OUT PUT DATA: " << body.size() << "bytes";
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(HttpJsonContentType));
        next = manager->put(request, body);
        break;
    case Post:
        // Only a default: a type set by the request class, or left from an earlier sending, is
        // kept.
        if (!request.header(QNetworkRequest::ContentTypeHeader).isValid())
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(HttpJsonContentType));
        if (bodyDevice) {
            // An earlier sending has read the device to some point, so each one goes back to the
            // start. A device that cannot seek fails before anything is sent.
            if (!bodyDevice->seek(0)) {
                qWarning() << logPrefix() << "HTTP: ERROR: the body cannot be read from its start";
                next = nullptr;
                break;
            }
            request.setHeader(QNetworkRequest::ContentLengthHeader, bodyDevice->size());
            next = manager->post(request, bodyDevice);
        } else {
            next = manager->post(request, body);
        }
        break;
    case PostMultipart:
        next = manager->post(request, &multiPart);
        break;
    default:
        break;
    }
    // A null next also drops the earlier reply, so its body cannot be taken for the answer to a
    // request that was never sent.
    if (next != reply) {
        delete reply;
        reply = next;
    }
    if (!reply) {
        qWarning() << logPrefix() << "HTTP: ERROR: no reply object";
        return false;
    }
    connect(reply, &QNetworkReply::sslErrors, this, &HttpRequest::onReplySslErrors);
    connect(reply, &QNetworkReply::metaDataChanged, this, &HttpRequest::onMetaDataChanged);

    if (!waitForReply(CloudSettings::number(CloudSettings::RequestTimeoutMs))) {
        qWarning() << logPrefix() << "HTTP: ERROR: time-out waiting for" << url.toString();
        networkError = QNetworkReply::TimeoutError;
        errorMessage = QStringLiteral("Time-out waiting for the server");
        return false;
    }
    if (!reply->isFinished()) {
        // The thread's event loop is ending, and every loop of it returns at
        // once: no answer will come.
        disconnect(reply, nullptr, this, nullptr);
        // abort() emits signals of its own; the disconnect before it keeps them from this object.
        reply->abort();
        networkError = QNetworkReply::OperationCanceledError;
        errorMessage =
            QStringLiteral("The request was ended before the server answered (its thread is ending)");
        qWarning() << logPrefix() << "HTTP: ERROR:" << errorMessage;
        return false;
    }
    processReply();
    if (networkError != QNetworkReply::NoError) {
        qWarning() << "Network Error:" << errorMessage;
        return false;
    }
    // Other answers without a transfer error, such as 204, count as failures too.
    return httpCode == 200 || httpCode == 206;
}

// Runs one timer through both phases. With limits of 30 s and 10 s, an upload may last for minutes
// as long as it moves within each 30 s; from the headers on, a gap of 10 s ends the request. The
// local timer and loop are the receivers, so these connections end with the call.
bool HttpRequest::waitForReply(int firstAnswerMs)
{
    if (reply->isFinished())
        return true;
    const int blockMs = CloudSettings::number(CloudSettings::BlockTimeoutMs);
    QEventLoop wait;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [this, &wait] {
        timedOut = true;
        emit signalReadTimeout();
        wait.quit();
    });
    // Sending counts as progress towards the first answer; once the answer
    // has begun, every further block must come within the block limit.
    connect(reply, &QNetworkReply::uploadProgress, &timer,
            [&timer, firstAnswerMs] { timer.start(firstAnswerMs); });
    connect(reply, &QNetworkReply::downloadProgress, &timer, [&timer, blockMs] { timer.start(blockMs); });
    connect(reply, &QNetworkReply::metaDataChanged, &timer, [&timer, blockMs] { timer.start(blockMs); });
    connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
    timer.start(firstAnswerMs);
    wait.exec();
    timer.stop();
    // Copied before the reset, so the flag is clear for the next wait. A true result may also mean
    // that the thread's loop is ending, which is why sendOnce() checks isFinished() afterwards.
    const bool ok = !timedOut;
    timedOut = false;
    if (!ok) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
    return ok;
}

// Copies the outcome out of the reply. Qt reports a status such as 401 or 500 as a network error
// too, so networkError can be set although the server answered; the retry decisions therefore go
// by httpCode.
void HttpRequest::processReply()
{
    if (processed) {
        qWarning() << logPrefix() << "ERROR: Double process detected";
        return;
    }
    if (!reply) {
        qWarning() << logPrefix() << "HTTP: ERROR: nullptr == reply";
        return;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means that no HTTP answer arrived, for example after a failed connection; 0
    // matches none of the retry rules.
    httpCode = status.isValid() ? status.toInt() : 0;
    const QVariant reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute);
    reasonPhrase = reason.isValid() ? reason.toString() : QStringLiteral("N/A");
    const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    redirected = target.isValid();
    redirectTarget = redirected ? target.toUrl().toString() : QStringLiteral("N/A");
    processed = reply->isFinished();
    networkError = reply->error();
    errorMessage = reply->error() == QNetworkReply::NoError ? QString() : reply->errorString();
    if (networkError != QNetworkReply::NoError)
        qWarning() << logPrefix() << "HTTP: ERROR: " << errorMessage << " HTTP Code:" << httpCode;
}

void HttpRequest::onMetaDataChanged()
{
    // The status and the service's request id are what a report needs; the
    // other headers may carry cookies or tokens and stay out of the log.
    if (!reply)
        return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The first of these headers with a value is logged and ends the search, so each call writes
    // one line.
    for (const char *name : {"X-Dropbox-Request-Id", "X-Request-Id", "request-id"}) {
        const QByteArray id = reply->rawHeader(name);
        if (!id.isEmpty()) {
            qDebug().noquote() << logPrefix() << "HTTP" << status.toInt() << "request id" << id;
            return;
        }
    }
    qDebug().noquote() << logPrefix() << "HTTP" << status.toInt();
}

// Only logs. Since ignoreSslErrors() is not called, Qt ends the transfer and the failure comes
// back through processReply().
void HttpRequest::onReplySslErrors(const QList<QSslError> &errors)
{
    qWarning() << logPrefix() << "HTTP: ERROR: SSL Errors for: " << url.toString();
    for (const QSslError &error : errors)
        qWarning() << "HTTP: SSL Error: " << error.errorString();
}
