#pragma once
// The common part of every call to a cloud provider's web interface: the
// account's network access manager, the target, the method, the bearer token
// and user agent, the body, and the blocking execution that sends the
// request, waits in a nested event loop on the calling thread until the reply
// is complete, reads its status and hands back the body. One subclass per
// call builds its URL, headers and body and parses the reply itself.
//
// An object is made, executed once and deleted by the operation that needs
// it, all on one thread (a job's thread, or the GUI thread for the wizard and
// the folder dialog). While it waits, the thread's other events are
// delivered. The wait is bounded: the first answer must come within the
// request time limit and each further block within the block time limit
// (CloudSettings), otherwise the request fails as a time-out. TLS errors are
// never ignored. Diagnostics go to the toolkit's debug and warning output;
// no line carries the Authorization header or a body.
//
// One execution may send the request more than once. An answer that refuses
// the access token (expired or withdrawn) has the account refresh its token
// (CloudStorageConnection) and sends once more with the new one; the new
// one refused too ends the sign-in. A refusal for load (429, or the
// service's "too_many_write_operations") and, for a request that may be
// repeated, a server fault (5xx) are tried again after the wait the reply
// asks for ("Retry-After", or the provider's "retry_after"), else after a
// wait that doubles from a base; each wait is capped and so is the number of
// tries (CloudSettings).

#include <QByteArray>
#include <QEventLoop>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QSslError>
#include <QUrl>
#include <QUrlQuery>

class HttpRequest : public QObject
{
    Q_OBJECT

public:
    // The method codes of a cloud request.
    enum HttpMethod
    {
        Head = 0,
        Get = 1,
        Put = 2,          // with a byte body
        Post = 3,         // with a byte body
        PostMultipart = 4 // with multiPart
    };

    HttpRequest(QNetworkAccessManager *manager, const QUrl &url, int method, const QByteArray &token,
                const QString &name, QObject *parent = nullptr);
    ~HttpRequest() override;

    // Method Get only: the whole reply body, empty on failure.
    QByteArray startRequestGET();
    // Method Post only: the reply body also after a failed transfer, so that a
    // request class can read the provider's error document.
    QByteArray startRequestPOST(const QByteArray &body);
    // The same with the body read from an open device, from its start at
    // every sending; the device must outlive the call.
    QByteArray startRequestPOST(QIODevice *device);

    bool runRequest();
    // True only for HTTP status 200 or 206 without a transfer error.
    bool executeRequest();
    QString logPrefix() const;
    QString errorString() const { return errorMessage; }

    int httpStatus() const { return httpCode; }
    int networkErrorCode() const { return networkError; }

    // The wait before try number attempt (0 for the first repetition) after a
    // reply with this status, headers and body: what the reply asks for, else
    // a base that doubles; never more than the cap.
    static int retryDelayMs(int attempt, const QByteArray &retryAfterHeader, const QByteArray &body);
    // True for a 401 answer whose reason is an expired access token.
    static bool isExpiredToken(int httpCode, const QByteArray &body);
    // True for a 401 answer that refuses the access token: expired, or no
    // longer valid ("invalid_access_token": revoked, or the application's
    // access withdrawn in the account). Either is renewed once with the
    // refresh token; a refusal of the renewed one ends the sign-in.
    static bool isRefusedToken(int httpCode, const QByteArray &body);
    // True for a refusal the service means as one for load: 429, or a 409
    // "too_many_write_operations" (the account's writes are busy; the same
    // request may be sent again after a wait).
    static bool isRefusalForLoad(int httpCode, const QByteArray &body);

signals:
    void signalReadTimeout();

public slots:
    void slotRequest(bool *status, QEventLoop *loop);
    void onMetaDataChanged();
    void onReplySslErrors(const QList<QSslError> &errors);

protected:
    // The request class's handler of a finished execution.
    virtual void onResponse(int networkError, int httpCode, bool redirected) = 0;

    // Waits until the reply has finished; false when a time limit ran out (the
    // reply is then aborted).
    bool waitForReply(int firstAnswerMs);
    void processReply();
    // One sending: true for status 200 or 206 without a transfer error.
    bool sendOnce();
    // Whether a failed sending should be tried again after a pause.
    bool mayRetry(int attempt, const QByteArray &answer) const;
    static void pause(int ms);

    // The account may refresh its token when this request meets an expired
    // one; off for the refresh itself.
    bool mayRefreshToken = true;
    // The request may be sent again after a server fault, which it may have
    // been carried out before: off for calls that would then fail or act twice.
    bool repeatAfterServerFault = true;
    QIODevice *bodyDevice = nullptr;

    QNetworkAccessManager *manager;
    QString name;
    int method;
    QUrl url;
    QByteArray body;
    QHttpMultiPart multiPart;
    QUrlQuery query;
    QNetworkRequest request;
    QNetworkReply *reply = nullptr;
    QEventLoop loop;
    int httpCode = 0;
    int networkError = QNetworkReply::NoError;
    QString reasonPhrase;
    bool processed = false;
    bool redirected = false;
    QString redirectTarget;
    QString errorMessage;
    bool timedOut = false;

private:
    QByteArray replyBody() const;
};

// The content type of byte bodies.
extern const char HttpJsonContentType[];
// The user agent of every cloud request and stream.
extern const char HttpUserAgent[];
