#include "remote/cloud/HttpRequest.h"

#include "remote/cloud/CloudSettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>
#include <QTimer>

const char HttpJsonContentType[] = "application/json";
const char HttpUserAgent[] = "XELTandrel";

HttpRequest::HttpRequest(QNetworkAccessManager *manager, const QUrl &url, int method, const QByteArray &token,
                         const QString &name, QObject *parent)
    : QObject(parent), manager(manager), name(name), method(method), url(url)
{
    if (url.isEmpty())
        qWarning() << "HTTP: ERROR: urlPath is empty";
    request.setRawHeader("Authorization", QByteArray("Bearer ") + token);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray(HttpUserAgent));
}

HttpRequest::~HttpRequest()
{
    delete reply;
}

QString HttpRequest::logPrefix() const
{
    return QStringLiteral("HTTPR ") + name.trimmed();
}

QByteArray HttpRequest::replyBody() const
{
    return reply ? reply->readAll() : QByteArray();
}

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

bool HttpRequest::runRequest()
{
    bool status = false;
    QCoreApplication *app = QCoreApplication::instance();
    if (app && app->thread() == QThread::currentThread()) {
        QMetaObject::invokeMethod(
            this, [this, &status] { slotRequest(&status, &loop); }, Qt::QueuedConnection);
        loop.exec();
    } else {
        slotRequest(&status, nullptr);
    }
    onResponse(networkError, httpCode, redirected);
    return status;
}

void HttpRequest::slotRequest(bool *status, QEventLoop *loop)
{
    *status = executeRequest();
    if (loop)
        loop->quit();
}

bool HttpRequest::executeRequest()
{
    timedOut = false;
    processed = false;
    httpCode = 0;
    networkError = QNetworkReply::NoError;
    QUrl target = url;
    if (!query.isEmpty())
        target.setQuery(query);
    request.setUrl(target);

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
        if (!request.header(QNetworkRequest::ContentTypeHeader).isValid())
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(HttpJsonContentType));
        next = manager->post(request, body);
        break;
    case PostMultipart:
        next = manager->post(request, &multiPart);
        break;
    default:
        break;
    }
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
    processReply();
    if (networkError != QNetworkReply::NoError) {
        qWarning() << "Network Error:" << errorMessage;
        return false;
    }
    return httpCode == 200 || httpCode == 206;
}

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
    const bool ok = !timedOut;
    timedOut = false;
    if (!ok) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
    return ok;
}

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
    if (!reply)
        return;
    for (const QNetworkReply::RawHeaderPair &header : reply->rawHeaderPairs())
        qDebug() << "\tHTTP: HEADER:" << header.first << " VALUE:" << header.second;
}

void HttpRequest::onReplySslErrors(const QList<QSslError> &errors)
{
    qWarning() << logPrefix() << "HTTP: ERROR: SSL Errors for: " << url.toString();
    for (const QSslError &error : errors)
        qWarning() << "HTTP: SSL Error: " << error.errorString();
}
