#include "app/VersionManager.h"

#include "core/LogDevice.h"

#include <QDomDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

// One host label directly under one of the maker's two domains, and the
// maker's organisation name followed by a space and any text.
const char VersionManager::DefaultServerNamePattern[] = "^\\w+\\.(xelsecurity\\.example|tandrel\\.example)$";
const char VersionManager::DefaultOrganizationPattern[] = "^XEL Security .*$";

VersionManager::VersionManager(QObject *parent)
    : QObject(parent), networkManager(new QNetworkAccessManager(this)),
      serverNamePattern(QString::fromLatin1(DefaultServerNamePattern)),
      organizationPattern(QString::fromLatin1(DefaultOrganizationPattern))
{
    // The service answers per platform; this build asks for the Linux one.
    parameters.insert(QStringLiteral("os"), QStringLiteral("linux"));
}

void VersionManager::setUrl(const QString &url)
{
    this->url = url;
}

void VersionManager::addParameter(const QString &key, const QString &value)
{
    parameters.insert(key, value);
}

void VersionManager::setServerNamePattern(const QString &pattern)
{
    serverNamePattern.setPattern(pattern);
}

void VersionManager::setOrganizationPattern(const QString &pattern)
{
    organizationPattern.setPattern(pattern);
}

void VersionManager::addCaCertificates(const QList<QSslCertificate> &certificates)
{
    extraCaCertificates += certificates;
}

namespace {

// The mode of the check that sent a reply, and why the manager stopped it.
const char SilentProperty[] = "tandrelSilent";
const char RefusalProperty[] = "tandrelRefusal";
constexpr int MaxRedirects = 5;

// Stops a reply with a reason the failure report gives instead of the
// toolkit's "Operation canceled".
void stop(QNetworkReply *reply, const QString &reason)
{
    if (reply->property(RefusalProperty).toString().isEmpty())
        reply->setProperty(RefusalProperty, reason);
    reply->abort();
}

} // namespace

void VersionManager::checkVersion(bool silent)
{
    if (url.isEmpty()) {
        LOG_INFO << "no update service configured, update check skipped";
        return;
    }

    QString query;
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
        if (!query.isEmpty())
            query += QLatin1Char('&');
        query += it.key() + QLatin1Char('=') + it.value();
    }

    QNetworkRequest request(QUrl(url + QLatin1Char('?') + query, QUrl::TolerantMode));
    if (!extraCaCertificates.isEmpty()) {
        QSslConfiguration ssl = request.sslConfiguration();
        ssl.addCaCertificates(extraCaCertificates);
        request.setSslConfiguration(ssl);
    }
    request.setTransferTimeout(transferTimeout);
    // The service may move its page on its own server, never to another host
    // or off https; the toolkit counts the hops, so a loop ends too.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setMaximumRedirectsAllowed(MaxRedirects);
    reply = networkManager->get(request);
    reply->setProperty(SilentProperty, silent);
    connect(reply, &QNetworkReply::finished, this, &VersionManager::finished);
    connect(reply, &QNetworkReply::errorOccurred, this, &VersionManager::error);
    connect(reply, &QNetworkReply::encrypted, this, &VersionManager::onReplyEncrypted);
    connect(reply, &QNetworkReply::downloadProgress, this, &VersionManager::onDownloadProgress);
    // The transfer time-out restarts with every byte: a server that trickles
    // would keep the check open for ever without a bound on the whole.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QNetworkReply *sent = reply;
    connect(deadline, &QTimer::timeout, sent, [sent] { stop(sent, lateText()); });
    deadline->start(overallDeadline);
}

QString VersionManager::lateText()
{
    return tr("The update service did not answer in time.");
}

QString VersionManager::unusableText()
{
    return tr("The update service gave no usable answer.");
}

// The answer is a few hundred bytes; anything much larger is not one, and
// reading it whole could exhaust the memory with jobs in the middle of a pass.
void VersionManager::onDownloadProgress(qint64 received, qint64 total)
{
    auto *source = qobject_cast<QNetworkReply *>(sender());
    if (!source || (received <= MaxReplyBytes && total <= MaxReplyBytes))
        return;
    LOG_WARNING << "update check: answer too large, received" << received << "of" << total;
    stop(source, unusableText());
}

bool VersionManager::isTrustedServer(const QSslCertificate &certificate) const
{
    if (certificate.isNull() || certificate.isSelfSigned())
        return false;
    auto anyMatches = [](const QStringList &values, const QRegularExpression &pattern) {
        for (const QString &value : values) {
            const QRegularExpressionMatch match = pattern.match(value);
            if (match.hasMatch() && match.capturedStart() == 0 && match.capturedLength() == value.length())
                return true;
        }
        return false;
    };
    return anyMatches(certificate.subjectInfo(QSslCertificate::CommonName), serverNamePattern) &&
           anyMatches(certificate.subjectInfo(QSslCertificate::Organization), organizationPattern);
}

void VersionManager::onReplyEncrypted()
{
    auto *source = qobject_cast<QNetworkReply *>(sender());
    if (!source)
        return;
    const QSslCertificate peer = source->sslConfiguration().peerCertificate();
    if (isTrustedServer(peer))
        return;
    LOG_WARNING << "update server certificate rejected:" << peer.subjectDisplayName();
    stop(source, tr("Untrusted server connection."));
}

// Every outcome is decided in finished(), which follows this for each failure.
void VersionManager::error(QNetworkReply::NetworkError code)
{
    if (auto *source = qobject_cast<QNetworkReply *>(sender()))
        LOG_DEBUG << "update check: reply error" << int(code) << source->errorString();
}

QString VersionManager::failureText(const QNetworkReply *source)
{
    const QString reason = source->property(RefusalProperty).toString();
    if (!reason.isEmpty())
        return reason;
    switch (source->error()) {
    case QNetworkReply::OperationCanceledError: // the transfer time-out
    case QNetworkReply::TimeoutError:
        return lateText();
    case QNetworkReply::InsecureRedirectError:
        return tr("The update service sent the check to another server.");
    case QNetworkReply::TooManyRedirectsError:
        return unusableText();
    default:
        break;
    }
    if (source->error() >= QNetworkReply::ContentAccessDenied)
        return unusableText() + QLatin1Char(' ') + source->errorString();
    return tr("The update service could not be reached: %1").arg(source->errorString());
}

void VersionManager::fail(const QNetworkReply *source, const QString &text)
{
    LOG_WARNING << "update check failed:" << text << "-" << source->errorString();
    // The weekly check runs unseen; only a check the user asked for answers
    // with a notice.
    if (!source->property(SilentProperty).toBool())
        emit versionCheckFailed(text);
}

void VersionManager::finished()
{
    // Each reply answers for itself, so an earlier check that ends late
    // cannot clear or report for a later one.
    auto *source = qobject_cast<QNetworkReply *>(sender());
    if (!source)
        return;
    if (source->error() == QNetworkReply::ContentNotFoundError &&
        source->property(RefusalProperty).toString().isEmpty()) {
        if (!source->property(SilentProperty).toBool())
            emit versionCheckComplete(false, QString(), QString(), QString());
    } else if (source->error() != QNetworkReply::NoError) {
        fail(source, failureText(source));
    } else {
        QDomDocument document;
        // The progress check stops larger answers; the cap holds here too.
        document.setContent(source->read(MaxReplyBytes + 1));
        QString newUrl, version, releaseNote;
        for (QDomElement child = document.documentElement().firstChildElement(); !child.isNull();
             child = child.nextSiblingElement()) {
            const QString tag = child.tagName().toLower();
            if (tag == QLatin1String("url"))
                newUrl = child.text();
            else if (tag == QLatin1String("version"))
                version = child.text();
            else if (tag == QLatin1String("releasenote"))
                releaseNote = child.text();
        }
        if (!newUrl.isEmpty() && !version.isEmpty() && !releaseNote.isEmpty())
            emit versionCheckComplete(true, newUrl, version, releaseNote);
        else
            fail(source, unusableText());
    }
    if (source == reply)
        reply = nullptr;
    source->deleteLater();
}

QString VersionManager::updateMessageHtml(const QString &url, const QString &version,
                                          const QString &releaseNote)
{
    const QUrl link(url, QUrl::StrictMode);
    const QString shownUrl = url.toHtmlEscaped();
    QString urlPart = shownUrl;
    if (link.isValid() && link.scheme() == QLatin1String("https") && !link.host().isEmpty())
        urlPart = QStringLiteral("<a href=\"") + QString::fromLatin1(link.toEncoded()).toHtmlEscaped() +
                  QStringLiteral("\">") + shownUrl + QStringLiteral("</a>");
    QString note = releaseNote.toHtmlEscaped();
    note.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return QStringLiteral("URL: ") + urlPart + QStringLiteral("<br><br>Version: ") + version.toHtmlEscaped() +
           QStringLiteral("<br><br>ReleaseNote:<br>") + note;
}
