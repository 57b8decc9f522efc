/*
 * Reads a remote file as a stream, in blocks, over one long HTTP answer. open() sends the request
 * and returns once the headers are there; read() then waits for data and moves position on, and
 * seek() is a new open() at another offset. The methods share reply and networkError: a null reply
 * means closed or cancelled, and an error, once set, makes reads return empty until the next
 * opening clears it. Since nested event loops run during the waits, close() may be called
 * meanwhile, so reply is checked again after them.
 */
#include "remote/cloud/HttpStreamFile.h"

#include "remote/cloud/CloudSettings.h"
#include "remote/cloud/CloudStorageConnection.h"
#include "remote/cloud/HttpRequest.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

// The connection must not be null. The token is a copy that doOpen() renews, and both time limits
// are read once, so later changes of the settings do not reach this object.
HttpStreamFile::HttpStreamFile(CloudStorageConnection *connection, const QString &path, int method,
                               QObject *parent)
    : QObject(parent), filePath(path), token(connection->token()), method(method),
      manager(connection->networkAccessManager()),
      responseTimeout(CloudSettings::number(CloudSettings::RequestTimeoutMs)),
      readTimeout(CloudSettings::number(CloudSettings::BlockTimeoutMs))
{
}

HttpStreamFile::~HttpStreamFile()
{
    delete reply;
}

// Any status not listed, among them 429, 500 and the 0 of a missing status, becomes
// UnknownNetworkError.
int HttpStreamFile::httpStatusToNetworkError(int status)
{
    switch (status) {
    case 200:
    case 206:
        return QNetworkReply::NoError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

bool HttpStreamFile::onMainThread() const
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && app->thread() == QThread::currentThread();
}

// On the main thread the work is queued and runs inside loop.exec(), because a quit() before
// exec() would be lost. read() uses the same loop, and a QEventLoop cannot be executed twice at
// once, so neither may be called there while the other still waits.
bool HttpStreamFile::open(qint64 offset)
{
    bool ok = false;
    if (onMainThread()) {
        QMetaObject::invokeMethod(
            this, [this, &ok, offset] { slotOpen(&ok, &loop, offset); }, Qt::QueuedConnection);
        loop.exec();
    } else {
        slotOpen(&ok, nullptr, offset);
    }
    return ok;
}

void HttpStreamFile::slotOpen(bool *pReturnSuccess, QEventLoop *pLoop, qlonglong offset)
{
    *pReturnSuccess = doOpen(offset);
    if (pLoop)
        pLoop->quit();
}

// Repeats openOnce() while the answer allows it: one token refresh, and a limited number of pauses
// for 429 and 5xx. On failure errorSummary holds the reason from the last error document, if it
// had one.
bool HttpStreamFile::doOpen(qint64 offset)
{
    bool refreshed = false;
    for (int attempt = 0;; ++attempt) {
        if (openOnce(offset))
            return true;
        // Time-outs, cancels and transfer errors without an error status end here and are not
        // repeated.
        if (!reply || httpStatus < 400)
            return false;
        // The error document of the answer, for its reason.
        if (!reply->isFinished())
            waitForData(readTimeout);
        const QByteArray answer = reply ? reply->peek(reply->bytesAvailable()) : QByteArray();
        const QByteArray retryAfter = reply ? reply->rawHeader("Retry-After") : QByteArray();
        errorSummary =
            QJsonDocument::fromJson(answer).object().value(QStringLiteral("error_summary")).toString();
        if (HttpRequest::isRefusedToken(httpStatus, answer)) {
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
            token = account->token();
            // Makes up for the ++attempt of continue, so a token refresh does not count as a
            // retry.
            --attempt;
            continue;
        }
        const bool again = httpStatus == 429 || (httpStatus >= 500 && httpStatus <= 599);
        if (!again || attempt >= CloudSettings::number(CloudSettings::RetryAttempts))
            return false;
        const int waitMs = HttpRequest::retryDelayMs(attempt, retryAfter, answer);
        qWarning() << "HttpStreamFile: HTTP" << httpStatus << "- trying again in" << waitMs << "ms";
        // Frees the refused connection before the pause instead of holding it through the wait.
        close();
        QEventLoop wait;
        QTimer::singleShot(waitMs, &wait, &QEventLoop::quit);
        wait.exec();
    }
}

bool HttpStreamFile::openOnce(qint64 offset)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray(HttpUserAgent));
    request.setRawHeader("Authorization", QByteArray("Bearer ") + token.toLocal8Bit());
    // Set after the Authorization header and before Range: setRawHeader() replaces, so an extra
    // header could override the former but not the latter.
    for (const auto &header : qAsConst(extraHeaders))
        request.setRawHeader(header.first, header.second);
    // Set before sending, so pos() gives the asked offset even when the opening fails.
    position = offset;
    if (offset > 0) {
        qDebug() << "WE HAVE BYTES RANGE HEADER";
        // Open-ended: offset 4096 asks for "bytes=4096-", everything from byte 4096 to the end,
        // and expects a 206.
        request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + "-");
    }
    networkError = QNetworkReply::NoError;
    httpStatus = 0;
    errorSummary.clear();

    // Here 1 stands for POST and any other value for GET; these are not the codes of
    // HttpRequest::HttpMethod, where 1 is Get.
    QNetworkReply *next = method == 1 ? manager->post(request, body) : manager->get(request);
    delete reply;
    reply = next;
    if (!reply) {
        networkError = QNetworkReply::UnknownNetworkError;
        return false;
    }
    // Keeps a slow reader from having the whole file in memory. doRead() waits until its full
    // block is buffered, so a limit other than 0 must not be smaller than the largest block.
    reply->setReadBufferSize(readBufferSize);
    connect(reply, &QNetworkReply::errorOccurred, this, &HttpStreamFile::slotError);
    connect(reply, &QNetworkReply::sslErrors, this, &HttpStreamFile::slotSslErrors);

    if (!waitForResponse(responseTimeout)) {
        qDebug() << "HttpStreamFile error: Timeout!";
        close();
        networkError = QNetworkReply::TimeoutError;
        return false;
    }
    if (!reply) {
        qDebug() << "HttpStreamFile error: Cancelled";
        networkError = QNetworkReply::OperationCanceledError;
        return false;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    httpStatus = status.isValid() ? status.toInt() : 0;
    // Checked before reply->error(), so that the error follows the status; the reply is kept
    // because doOpen() still needs its error document.
    if (httpStatus >= 400) {
        networkError = httpStatusToNetworkError(httpStatus);
        return false;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qDebug() << "HttpStreamFile error:" << reply->errorString();
        networkError = reply->error();
        return false;
    }
    // A status below 400 other than 200 and 206, such as 204, leaves an error here and so blocks
    // later reads.
    networkError = httpStatusToNetworkError(httpStatus);
    if (offset > 0 && httpStatus == 200) {
        // The whole file instead of the asked range: reading on would put its
        // first bytes at the offset.
        qDebug() << "HttpStreamFile error: the server ignored the range";
        networkError = QNetworkReply::UnknownContentError;
        close();
        return false;
    }
    return httpStatus == 200 || httpStatus == 206;
}

// The reply is taken out of the member first, so code run by the signals of abort() already sees
// the stream as closed. The disconnect covers this object only: a wait loop in progress still gets
// finished, ends, and its caller finds reply null. It also keeps slotError() from overwriting an
// error set before the close.
void HttpStreamFile::close()
{
    if (!reply)
        return;
    QNetworkReply *old = reply;
    reply = nullptr;
    disconnect(old, nullptr, this, nullptr);
    old->abort();
    delete old;
}

// A maxlen from 1 to ReadBufferSize is used as it is; 0, a negative or a larger one gives the
// smaller of the file size and the buffer size. An empty result means the end or an error, which
// isComplete() tells apart.
QByteArray HttpStreamFile::read(qint64 maxlen)
{
    // With the size unknown, a whole buffer: asking for nothing would never
    // reach the end.
    const qint64 n = (maxlen >= 1 && maxlen <= ReadBufferSize) ? maxlen
                     : fileSize > 0                            ? qMin(fileSize, ReadBufferSize)
                                                               : ReadBufferSize;
    QByteArray data;
    if (onMainThread()) {
        QMetaObject::invokeMethod(
            this, [this, &data, n] { slotReadArray(&loop, &data, n); }, Qt::QueuedConnection);
        loop.exec();
    } else {
        slotReadArray(nullptr, &data, n);
    }
    return data;
}

void HttpStreamFile::slotReadArray(QEventLoop *pLoop, QByteArray *data, qlonglong maxlen)
{
    doRead(data, maxlen);
    if (pLoop)
        pLoop->quit();
}

void HttpStreamFile::doRead(QByteArray *data, qint64 n)
{
    data->clear();
    if (networkError != QNetworkReply::NoError)
        return;
    readTimedOut = false;
    if (!reply) {
        qDebug() << "FATAL ERROR! Download cancelled";
        networkError = QNetworkReply::OperationCanceledError;
        return;
    }
    // Each wait ends with any new data, so the loop goes on until n bytes are buffered or the
    // transfer has finished; only the last block may be shorter.
    while (reply->bytesAvailable() < n && !reply->isFinished()) {
        if (!waitForData(readTimeout)) {
            qDebug() << "FATAL ERROR! Buffer read timed out";
            close();
            networkError = QNetworkReply::TimeoutError;
            return;
        }
        if (!reply)
            break;
    }
    if (!reply) {
        qDebug() << "FATAL ERROR! Download cancelled";
        networkError = QNetworkReply::OperationCanceledError;
        return;
    }
    *data = reply->read(n);
    position += data->size();
    // Set after the data are taken, so this call still returns the bytes that arrived before the
    // break, and the next one returns nothing.
    if (reply->isFinished() && reply->bytesAvailable() == 0 && reply->error() != QNetworkReply::NoError)
        networkError = reply->error();
}

qint64 HttpStreamFile::pos() const
{
    return position;
}

bool HttpStreamFile::seek(qint64 offset)
{
    return open(offset);
}

// Also true after an error, so that a loop reading until the end stops. With no reply, the
// position is compared with the size, and an unknown size counts as the end.
bool HttpStreamFile::atEnd() const
{
    if (networkError != QNetworkReply::NoError)
        return true;
    if (!reply)
        return fileSize <= position;
    return reply->isFinished() && reply->bytesAvailable() == 0;
}

// To be asked before close(), since it needs the reply. If 900 of 1000 bytes came and the transfer
// ended without an error, the position check still gives false; with an unknown size that check is
// left out.
bool HttpStreamFile::isComplete() const
{
    if (networkError != QNetworkReply::NoError || !reply || !reply->isFinished())
        return false;
    if (reply->error() != QNetworkReply::NoError || reply->bytesAvailable() > 0)
        return false;
    return fileSize <= 0 || position == fileSize;
}

// Waits only for the headers, not for the body. An ms of 0 or less sets no limit. True does not
// promise a reply: close() may have ended the wait.
bool HttpStreamFile::waitForResponse(int ms)
{
    if (reply->isFinished() || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return true;
    QEventLoop wait;
    QTimer timer;
    timer.setSingleShot(true);
    if (ms > 0) {
        connect(&timer, &QTimer::timeout, this, [this, &wait, &timer] {
            qDebug() << "We have Timeout! Seconds:" << timer.interval();
            responseTimedOut = true;
            emit signalReadTimeout();
            wait.quit();
        });
    }
    // Sending the body counts as progress towards the answer.
    connect(reply, &QNetworkReply::uploadProgress, &timer, [&timer, ms] {
        if (ms > 0)
            timer.start(ms);
    });
    // Only this reply's own answer ends the wait: another request of the
    // account finishing meanwhile says nothing about this one.
    connect(reply, &QNetworkReply::metaDataChanged, &wait, &QEventLoop::quit);
    connect(reply, &QNetworkReply::readyRead, &wait, &QEventLoop::quit);
    connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
    if (ms > 0)
        timer.start(ms);
    wait.exec();
    timer.stop();
    const bool ok = !responseTimedOut;
    responseTimedOut = false;
    return ok;
}

// Returns after the first new data or the end, however few bytes came. The reply must not have
// finished yet, because its signal would not come again and only the timer could end the wait;
// both callers check this.
bool HttpStreamFile::waitForData(int ms)
{
    readTimedOut = false;
    QEventLoop wait;
    QTimer timer;
    timer.setSingleShot(true);
    if (ms > 0) {
        connect(&timer, &QTimer::timeout, this, &HttpStreamFile::slotWaitTimeout);
        connect(&timer, &QTimer::timeout, &wait, &QEventLoop::quit);
    }
    connect(reply, &QNetworkReply::readyRead, &wait, &QEventLoop::quit);
    connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
    if (ms > 0)
        timer.start(ms);
    wait.exec();
    const bool ok = !readTimedOut;
    readTimedOut = false;
    return ok;
}

// Gives a first value while a wait runs; openOnce() replaces it once the status is known.
void HttpStreamFile::slotError(QNetworkReply::NetworkError error)
{
    networkError = error;
}

// Keeps the errors without ignoring them, so Qt lets the connection fail. They add up over
// repeated openings.
void HttpStreamFile::slotSslErrors(const QList<QSslError> &sslerrors)
{
    sslErrors.append(sslerrors);
}

void HttpStreamFile::slotWaitTimeout()
{
    readTimedOut = true;
    emit signalReadTimeout();
}
