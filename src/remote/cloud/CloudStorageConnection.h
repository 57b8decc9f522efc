#pragma once
// The account of one cloud provider: the OAuth 2.0 authorisation-code sign-in
// with its local redirect listener, the tokens (from a sign-in or handed back
// from a stored job) and the one network access manager through which every
// request and stream of the account goes. The provider classes set the client
// settings, endpoints, redirect port and the extra parameters of the sign-in
// page; the factories make them.
//
// Access tokens expire a few hours after the sign-in. A sign-in for offline
// access also yields a refresh token, which the job keeps; a request answered
// "expired_access_token" or "invalid_access_token" (a token revoked, or the
// access withdrawn in the account) asks the account for a new access token
// with it (refreshAccessToken) and is sent once more. When that fails, or
// there is no refresh token, the sign-in must be renewed: needsNewSignIn
// tells so until a token is set again.
//
// Used on the thread that created it: the GUI thread for the wizard's and the
// folder dialog's connection, the job's thread for an engine's (held there in
// a shared pointer together with the cloud folder database). Requests and
// streams made from it must be gone before it is destroyed.
//
// The redirect listener binds 127.0.0.1 only and only while a sign-in runs;
// the flow rejects a redirect whose state value is not the one it sent. Every
// parameter of a token request is form-encoded, so a "+" in the client secret
// reaches the provider as a "+". No token or secret is written to any log line.

#include "core/SyncEntry.h"

#include <QAbstractOAuth>
#include <QNetworkAccessManager>
#include <QOAuth2AuthorizationCodeFlow>
#include <QOAuthHttpServerReplyHandler>
#include <QObject>
#include <QUrl>
#include <QVariantMap>

#include <atomic>

class CloudStorageConnection;

// The account's network access manager, which knows its account: a request
// made with it can ask the account for a new access token.
class CloudNetworkManager : public QNetworkAccessManager
{
    Q_OBJECT

public:
    explicit CloudNetworkManager(CloudStorageConnection *account) : account(account) {}
    CloudStorageConnection *const account;
};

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
    // The key of the refresh token in a cloud job's destination options,
    // beside the access token (DestinationOption::AccessToken, 9); a stored
    // job without it reads as before and needs a new sign-in once its access
    // token expires.
    static constexpr int RefreshTokenOption = DestinationOption::RefreshToken;

    // The refresh token of the last sign-in, or one handed back from a stored
    // job; empty when the provider gave none.
    QString refreshToken() const;
    void setRefreshToken(const QString &token);
    bool isLinked() const { return linked; }
    QNetworkAccessManager *networkAccessManager() { return &manager; }
    quint16 redirectPort() const { return replyPort; }

    // Asks the provider for a new access token with the refresh token, on the
    // calling thread, waiting in a nested event loop. True when a new token
    // is in place. A refresh the provider refuses (or none to refresh with)
    // unlinks the account and sets needsNewSignIn; signInExpired is emitted.
    // A token service that cannot be reached only fails this call.
    bool refreshAccessToken();
    bool needsNewSignIn() const { return mustSignIn; }
    // A token the provider has just issued was refused as well: the access
    // was withdrawn and only a new sign-in brings it back (needsNewSignIn).
    void signInWithdrawn();

    // The account a request's manager belongs to; null for other managers.
    static CloudStorageConnection *owning(QNetworkAccessManager *manager);

    // The job's stop flag (null: none). Listings read it before every page
    // and requests before every new try, so a stopped pass ends at the next
    // request instead of running a long listing to its end.
    void setAbortFlag(const std::atomic<bool> *flag) { abortFlag = flag; }
    bool aborted() const { return abortFlag && abortFlag->load(); }
    static bool aborted(QNetworkAccessManager *manager)
    {
        const CloudStorageConnection *account = owning(manager);
        return account && account->aborted();
    }

signals:
    void granted();
    void error(QString error, QString errorDescription, QUrl uri);
    void authorizeWithBrowser(QUrl url);
    void requestFailed(QAbstractOAuth::Error error);
    void statusChanged(QAbstractOAuth::Status status);
    void stateChanged(QString state);
    // A new access token replaced the expired one.
    void tokenRefreshed();
    // The stored sign-in no longer works: the user must sign in again.
    void signInExpired();

protected:
    // Extra parameters of the sign-in page (the provider's way of asking for
    // a refresh token, say); set by the provider class.
    QVariantMap authorizationParameters;
    quint16 replyPort;
    bool linked = false;
    CloudNetworkManager manager{this};
    QOAuth2AuthorizationCodeFlow flow;
    QOAuthHttpServerReplyHandler replyHandler;

private:
    void onGranted();
    void onError(const QString &error, const QString &description, const QUrl &uri);
    void modifyParameters(QAbstractOAuth::Stage stage, QVariantMap *parameters) const;
    void signInLost();

    bool mustSignIn = false;
    const std::atomic<bool> *abortFlag = nullptr;
};
