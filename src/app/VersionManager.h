#pragma once
// Asks the maker's update service over HTTPS whether a newer version exists.
// One GET with the query parameters ("os", "ver"), a small XML answer read
// from the direct children of its document element, HTTP 404 for "no newer
// version". Before any answer is read the server certificate's subject must
// match the configured name and organisation patterns, or the request is
// aborted; the toolkit's own TLS verification stays on throughout. A check
// ends with a failure when no byte arrives within the transfer time-out, when
// the whole takes longer than the overall deadline, or when the answer grows
// past a small cap; it follows up to five redirects, each only to https on
// the same host. Failures of the silent weekly check are only logged; a
// check from the menu reports them in words a user can act on. Checks may overlap (the
// weekly one and one from the menu): each reply answers in the mode of the
// check that sent it.
// GUI thread; a member of the main window.

#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QRegularExpression>
#include <QSslCertificate>

class QNetworkAccessManager;

class VersionManager : public QObject
{
    Q_OBJECT

public:
    explicit VersionManager(QObject *parent = nullptr);

    // An empty address means that no update service is configured: a check
    // then sends nothing and reports nothing.
    void setUrl(const QString &url);
    void addParameter(const QString &key, const QString &value);
    void setServerNamePattern(const QString &pattern);
    void setOrganizationPattern(const QString &pattern);
    // Certificate authorities trusted in addition to the system's.
    void addCaCertificates(const QList<QSslCertificate> &certificates);
    // Milliseconds without a byte after which a check fails.
    void setTransferTimeout(int milliseconds) { transferTimeout = milliseconds; }
    // Milliseconds after which a check fails however its bytes arrive.
    void setOverallDeadline(int milliseconds) { overallDeadline = milliseconds; }

    // False while no update service is configured: a check then sends nothing.
    bool isConfigured() const { return !url.isEmpty(); }
    void checkVersion(bool silent);

    // The subject test applied after the handshake.
    bool isTrustedServer(const QSslCertificate &certificate) const;

    // The rich text of the "new version" notice; every value from the reply is
    // escaped, and the address becomes a link only when it is an https address.
    static QString updateMessageHtml(const QString &url, const QString &version, const QString &releaseNote);

    static constexpr int DefaultTransferTimeout = 30000;
    static constexpr int DefaultOverallDeadline = 60000;
    // Larger answers are stopped as they arrive and the check fails.
    static constexpr qint64 MaxReplyBytes = 64 * 1024;
    static const char DefaultServerNamePattern[];
    static const char DefaultOrganizationPattern[];

signals:
    void versionCheckComplete(bool updateAvailable, QString url, QString version, QString releaseNote);
    void versionCheckFailed(QString msg);

private slots:
    void finished();
    void error(QNetworkReply::NetworkError code);
    void onReplyEncrypted();
    void onDownloadProgress(qint64 received, qint64 total);

private:
    static QString lateText();
    static QString unusableText();
    static QString failureText(const QNetworkReply *source);
    // Logs; reports only a check the user asked for.
    void fail(const QNetworkReply *source, const QString &text);

    QNetworkAccessManager *networkManager;
    QNetworkReply *reply = nullptr;
    QString url;
    int transferTimeout = DefaultTransferTimeout;
    int overallDeadline = DefaultOverallDeadline;
    QMap<QString, QString> parameters;
    QRegularExpression serverNamePattern;
    QRegularExpression organizationPattern;
    QList<QSslCertificate> extraCaCertificates;
};
