#pragma once
// The account of one cloud provider: the OAuth 2.0 authorisation-code sign-in
// with its local redirect listener, the access token (from a sign-in or handed
// back from a stored job) and the one network access manager through which
// every request and stream of the account goes. The provider classes set the
// client settings, endpoints, redirect port and scope; the factories make
// them.
//
// Used on the thread that created it: the GUI thread for the wizard's and the
// folder dialog's connection, the job's thread for an engine's (held there in
// a shared pointer together with the cloud folder database). Requests and
// streams made from it must be gone before it is destroyed.
//
// The redirect listener binds 127.0.0.1 only and only while a sign-in runs;
// the flow rejects a redirect whose state value is not the one it sent. The
// token is never written to any log line.

#include <QAbstractOAuth>
#include <QNetworkAccessManager>
#include <QOAuth2AuthorizationCodeFlow>
#include <QOAuthHttpServerReplyHandler>
#include <QObject>
#include <QUrl>

class CloudStorageConnection : public QObject
{
    Q_OBJECT

public:
    CloudStorageConnection(const QString &clientId, const QString &clientSecret, const QUrl &authorizationUrl,
                           const QUrl &tokenUrl, quint16 replyPort, QObject *parent = nullptr);
    ~CloudStorageConnection() override;

    // Starts a sign-in and returns at once; the outcome arrives as granted or
    // error. A provider without a configured client identifier, or a redirect
    // port that cannot be bound, is reported through error at once; a refusal
    // on the provider's page or a failed token exchange, when it happens.
    void grant();
    QString token() const;
    // Takes a stored token; linked exactly when it is not empty. No request.
    void setToken(const QString &token);
    bool isLinked() const { return linked; }
    QNetworkAccessManager *networkAccessManager() { return &manager; }
    quint16 redirectPort() const { return replyPort; }

signals:
    void granted();
    void error(QString error, QString errorDescription, QUrl uri);
    void authorizeWithBrowser(QUrl url);
    void requestFailed(QAbstractOAuth::Error error);
    void statusChanged(QAbstractOAuth::Status status);
    void stateChanged(QString state);

protected:
    quint16 replyPort;
    bool linked = false;
    QNetworkAccessManager manager;
    QOAuth2AuthorizationCodeFlow flow;
    QOAuthHttpServerReplyHandler replyHandler;

private:
    void onGranted();
    void onError(const QString &error, const QString &description, const QUrl &uri);
};
