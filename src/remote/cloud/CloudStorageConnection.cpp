#include "remote/cloud/CloudStorageConnection.h"

#include <QDebug>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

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
}

void CloudStorageConnection::onGranted()
{
    linked = true;
    replyHandler.close();
    emit granted();
}

void CloudStorageConnection::onError(const QString &error, const QString &description, const QUrl &uri)
{
    linked = false;
    replyHandler.close();
    emit this->error(error, description, uri);
}
