#include "remote/cloud/CloudStorageConnection.h"

#include "remote/cloud/HttpRequest.h"

#include <QDebug>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

namespace {

// Marks the refresh grant's replies, which are not the sign-in's.
const char RefreshMark[] = "tandrel-token-refresh";

// The refresh grant at the token endpoint. It carries no bearer token and is
// never itself refreshed; a server fault or a refusal for load is tried again
// like any other request.
class TokenRefreshRequest : public HttpRequest
{
public:
    TokenRefreshRequest(QNetworkAccessManager *manager, const QUrl &url)
        : HttpRequest(manager, url, Post, QByteArray(), QStringLiteral("TokenRefreshRequest"))
    {
        request.setRawHeader("Authorization", QByteArray());
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArray("application/x-www-form-urlencoded"));
        request.setAttribute(QNetworkRequest::User, QByteArray(RefreshMark));
        mayRefreshToken = false;
    }

protected:
    void onResponse(int, int, bool) override {}
};

} // namespace

CloudStorageConnection::CloudStorageConnection(const QString &clientId, const QString &clientSecret,
                                               const QUrl &authorizationUrl, const QUrl &tokenUrl,
                                               quint16 replyPort, QObject *parent)
    : QObject(parent), replyPort(replyPort), flow(clientId, authorizationUrl, tokenUrl, &manager),
      // The handler listens as soon as it is built; bind an ephemeral loopback
      // port and let it go at once, so nothing is held until a sign-in starts.
      replyHandler(QHostAddress::LocalHost, 0)
{
    replyHandler.close();
    flow.setReplyHandler(&replyHandler);
    flow.setClientIdentifierSharedKey(clientSecret);
    flow.setModifyParametersFunction([this](QAbstractOAuth::Stage stage, QVariantMap *parameters) {
        modifyParameters(stage, parameters);
    });

    connect(&flow, &QAbstractOAuth::authorizeWithBrowser, this,
            &CloudStorageConnection::authorizeWithBrowser);
    connect(&flow, &QAbstractOAuth::requestFailed, this, &CloudStorageConnection::requestFailed);
    connect(&flow, &QAbstractOAuth::statusChanged, this, &CloudStorageConnection::statusChanged);
    connect(&flow, &QAbstractOAuth2::stateChanged, this, &CloudStorageConnection::stateChanged);
    connect(&flow, &QAbstractOAuth::granted, this, &CloudStorageConnection::onGranted);
    connect(&flow, &QAbstractOAuth2::error, this, &CloudStorageConnection::onError);
    // The toolkit drops a failed token exchange without a word, which would
    // leave the sign-in waiting for ever: report it as the sign-in's error.
    connect(&manager, &QNetworkAccessManager::finished, this, [this](QNetworkReply *reply) {
        if (reply->error() == QNetworkReply::NoError || flow.status() == QAbstractOAuth::Status::Granted ||
            reply->request().attribute(QNetworkRequest::User).toByteArray() == RefreshMark ||
            reply->request().url().adjusted(QUrl::RemoveQuery) !=
                flow.accessTokenUrl().adjusted(QUrl::RemoveQuery))
            return;
        const QJsonObject answer = QJsonDocument::fromJson(reply->peek(reply->bytesAvailable())).object();
        const QString code = answer.value(QStringLiteral("error")).toString();
        const QString description = answer.value(QStringLiteral("error_description")).toString();
        onError(code.isEmpty() ? QStringLiteral("token_request_failed") : code,
                description.isEmpty() ? reply->errorString() : description, QUrl());
    });
}

CloudStorageConnection::~CloudStorageConnection()
{
    replyHandler.close();
}

void CloudStorageConnection::grant()
{
    if (flow.clientIdentifier().isEmpty()) {
        onError(QStringLiteral("not_configured"),
                QStringLiteral("Sign-in to this cloud provider is not configured."), QUrl());
        return;
    }
    if (!replyHandler.isListening() && !replyHandler.listen(QHostAddress::LocalHost, replyPort)) {
        qWarning() << "Cloud sign-in: cannot listen on 127.0.0.1 port" << replyPort;
        onError(QStringLiteral("listen_failed"),
                QStringLiteral("The local port %1 for the sign-in is in use.").arg(replyPort), QUrl());
        return;
    }
    flow.grant();
}

QString CloudStorageConnection::token() const
{
    return flow.token();
}

void CloudStorageConnection::setToken(const QString &token)
{
    flow.setToken(token);
    linked = !token.isEmpty();
    if (linked)
        mustSignIn = false;
}

QString CloudStorageConnection::refreshToken() const
{
    return flow.refreshToken();
}

void CloudStorageConnection::setRefreshToken(const QString &token)
{
    flow.setRefreshToken(token);
}

CloudStorageConnection *CloudStorageConnection::owning(QNetworkAccessManager *manager)
{
    const auto *cloud = qobject_cast<CloudNetworkManager *>(manager);
    return cloud ? cloud->account : nullptr;
}

// The toolkit hands some values to the form as they are and others already
// percent-encoded, and its form leaves a "+" as it is, which a form decoder
// reads as a space. Each value is brought to its plain text and encoded once.
void CloudStorageConnection::modifyParameters(QAbstractOAuth::Stage stage, QVariantMap *parameters) const
{
    if (stage == QAbstractOAuth::Stage::RequestingAuthorization) {
        for (auto it = authorizationParameters.cbegin(); it != authorizationParameters.cend(); ++it)
            parameters->insert(it.key(), it.value());
        return;
    }
    if (stage != QAbstractOAuth::Stage::RequestingAccessToken &&
        stage != QAbstractOAuth::Stage::RefreshingAccessToken)
        return;
    for (auto it = parameters->begin(); it != parameters->end(); ++it) {
        const QByteArray plain = QByteArray::fromPercentEncoding(it.value().toString().toUtf8());
        it.value() = QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(plain)));
    }
}

bool CloudStorageConnection::refreshAccessToken()
{
    // Refused once, refused again: no request until the user signs in anew.
    if (mustSignIn)
        return false;
    const QString refresh = flow.refreshToken();
    if (refresh.isEmpty()) {
        qWarning() << "Cloud sign-in: the access token expired and there is no refresh token";
        signInLost();
        return false;
    }
    QByteArray form;
    const auto add = [&form](const char *key, const QString &value) {
        if (!form.isEmpty())
            form += '&';
        form += QByteArray(key) + '=' + QUrl::toPercentEncoding(value);
    };
    add("grant_type", QStringLiteral("refresh_token"));
    add("refresh_token", refresh);
    add("client_id", flow.clientIdentifier());
    if (!flow.clientIdentifierSharedKey().isEmpty())
        add("client_secret", flow.clientIdentifierSharedKey());
    TokenRefreshRequest request(&manager, flow.accessTokenUrl());
    const QByteArray reply = request.startRequestPOST(form);
    form.fill('\0');
    const QJsonObject answer = QJsonDocument::fromJson(reply).object();
    const QString fresh = answer.value(QStringLiteral("access_token")).toString();
    if (request.httpStatus() == 200 && !fresh.isEmpty()) {
        flow.setToken(fresh);
        const QString rotated = answer.value(QStringLiteral("refresh_token")).toString();
        if (!rotated.isEmpty())
            flow.setRefreshToken(rotated);
        linked = true;
        mustSignIn = false;
        qDebug() << "Cloud sign-in: access token refreshed";
        emit tokenRefreshed();
        return true;
    }
    const QString why = answer.value(QStringLiteral("error")).toString();
    qWarning() << "Cloud sign-in: the access token could not be refreshed, HTTP" << request.httpStatus()
               << (why.isEmpty() ? request.errorString() : why);
    // Only the provider's refusal of the grant or of the client ends the
    // sign-in. A refusal for load, a time-out or a server fault says nothing
    // about the refresh token: the next request that meets the expired token
    // tries again.
    const int status = request.httpStatus();
    if ((status == 400 || status == 401) &&
        (why == QLatin1String("invalid_grant") || why == QLatin1String("invalid_client")))
        signInLost();
    return false;
}

void CloudStorageConnection::signInWithdrawn()
{
    qWarning() << "Cloud sign-in: the account refuses a freshly issued access token";
    signInLost();
}

void CloudStorageConnection::signInLost()
{
    linked = false;
    mustSignIn = true;
    emit signInExpired();
}

void CloudStorageConnection::onGranted()
{
    linked = true;
    mustSignIn = false;
    replyHandler.close();
    emit granted();
}

void CloudStorageConnection::onError(const QString &error, const QString &description, const QUrl &uri)
{
    linked = false;
    replyHandler.close();
    emit this->error(error, description, uri);
}
