#include "app/VersionManager.h"

#include "core/LogDevice.h"

#include <QDomDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSslConfiguration>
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

// The mode of the check that sent a reply, and why the manager refused it.
const char SilentProperty[] = "tandrelSilent";
const char RefusalProperty[] = "tandrelRefusal";
constexpr int MaxRedirects = 5;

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
    // Every redirect is looked at first (onRedirected).
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(MaxRedirects);
    reply = networkManager->get(request);
    reply->setProperty(SilentProperty, silent);
    connect(reply, &QNetworkReply::finished, this, &VersionManager::finished);
    connect(reply, &QNetworkReply::errorOccurred, this, &VersionManager::error);
    connect(reply, &QNetworkReply::encrypted, this, &VersionManager::onReplyEncrypted);
    connect(reply, &QNetworkReply::redirected, this, &VersionManager::onRedirected);
}

// The service may move its page on its own server; it may not send the check
// to another host or off https.
void VersionManager::onRedirected(const QUrl &target)
{
    auto *source = qobject_cast<QNetworkReply *>(sender());
    if (!source)
        return;
    // The reply's own address already names the target here.
    const QUrl from = source->request().url();
    if (target.scheme() == QLatin1String("https") &&
        target.host().compare(from.host(), Qt::CaseInsensitive) == 0 && target.port(443) == from.port(443)) {
        emit source->redirectAllowed();
        return;
    }
    LOG_WARNING << "update check: redirect refused to" << target.toString(QUrl::RemoveQuery);
    source->setProperty(RefusalProperty, tr("The update service sent the check to another server."));
    source->abort();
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
    source->abort();
}

void VersionManager::error(QNetworkReply::NetworkError code)
{
    auto *source = qobject_cast<QNetworkReply *>(sender());
    if (!source)
        return;
    if (code == QNetworkReply::ContentNotFoundError) {
        if (!source->property(SilentProperty).toBool())
            emit versionCheckComplete(false, QString(), QString(), QString());
        return;
    }
    const QString refusal = source->property(RefusalProperty).toString();
    const QString text = refusal.isEmpty() ? source->errorString() : refusal;
    LOG_WARNING << "update check failed:" << text;
    emit versionCheckFailed(text);
}

void VersionManager::finished()
{
    // Each reply answers for itself, so an earlier check that ends late
    // cannot clear or report for a later one.
    auto *source = qobject_cast<QNetworkReply *>(sender());
    if (!source)
        return;
    if (source->error() == QNetworkReply::NoError) {
        QDomDocument document;
        document.setContent(source->readAll());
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
