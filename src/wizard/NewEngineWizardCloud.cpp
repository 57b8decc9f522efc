// The cloud page of the wizard: the Dropbox sign-in through the wizard's own
// connection, the token it yields in the record, and the choice of a folder
// of the signed-in account.

#include "remote/cloud/CloudFactories.h"
#include "remote/cloud/CloudStorageConnection.h"
#include "remote/cloud/CloudStorageEntry.h"
#include "ui_NewEngineWizard.h"
#include "wizard/CloudPathDialog.h"
#include "wizard/NewEngineWizard.h"

#include <QDebug>
#include <QDesktopServices>
#include <QUrl>

#include <utility>

namespace {

// The cloud page of destWidget.
constexpr int CloudPage = 4;

NewEngineWizard::BrowserOpener &browserOpener()
{
    static NewEngineWizard::BrowserOpener opener;
    return opener;
}

bool openInBrowser(const QUrl &url)
{
    if (browserOpener())
        return browserOpener()(url);
    return QDesktopServices::openUrl(url);
}

} // namespace

void NewEngineWizard::setBrowserOpener(BrowserOpener opener)
{
    browserOpener() = std::move(opener);
}

// Each click starts afresh: the previous connection, with its listener and
// any sign-in still waiting, goes away, and only the new one can answer.
void NewEngineWizard::on_btnAuthorizeCloudProvider_clicked()
{
    cloudConnection.reset(createCloudConnection(CloudProvider::Dropbox));
    if (!cloudConnection) {
        onAuthorizationInfo(false, QString(), tr("This cloud provider is not available."));
        return;
    }
    CloudStorageConnection *connection = cloudConnection.get();
    connect(connection, &CloudStorageConnection::granted, this,
            [this, connection] { onAuthorizationInfo(true, connection->token(), QString()); });
    connect(connection, &CloudStorageConnection::error, this,
            [this](const QString &error, const QString &errorDescription, const QUrl &uri) {
                qDebug() << "Cloud authorization failed:" << error << " Description:" << errorDescription
                         << " URI:" << uri.toString();
                onAuthorizationInfo(false, QString(), errorDescription);
            });
    connect(connection, &CloudStorageConnection::requestFailed, this, [this](QAbstractOAuth::Error error) {
        qDebug() << "CloudStorage RequestFailed:" << int(error);
        onAuthorizationInfo(false, QString(), QString::number(int(error)));
    });
    // A sign-in page nobody can see would keep the page waiting without a
    // word and the redirect port taken: say so and let the connection go.
    connect(connection, &CloudStorageConnection::authorizeWithBrowser, this, [this](const QUrl &url) {
        if (openInBrowser(url))
            return;
        qWarning() << "Cloud authorization: no web browser could be opened";
        // Deleted once the sign-in's own call has returned, or with the
        // wizard at the latest.
        CloudStorageConnection *failed = cloudConnection.release();
        failed->setParent(this);
        failed->deleteLater();
        onAuthorizationInfo(false, QString(), tr("No web browser could be opened for the sign-in."));
    });
    connection->grant();
}

// The token and the mark belong to the cloud page: a sign-in that completes
// after another destination was chosen leaves that destination's options
// alone, and shows in the record once the cloud page is chosen again.
void NewEngineWizard::onAuthorizationInfo(bool authorised, const QString &oAuth2Token,
                                          const QString &statusMessage)
{
    ui->labelAuthorizedCloud->setText(authorised ? QStringLiteral("True")
                                                 : QStringLiteral("False. Reason: ") + statusMessage);
    ui->btnAuthorizeCloudProvider->setEnabled(!authorised);
    if (ui->destWidget->currentIndex() == CloudPage) {
        entry.destinationOptions.insert(DestinationOption::Authorised, authorised);
        entry.destinationOptions.insert(DestinationOption::AccessToken, authorised ? oAuth2Token : QString());
        entry.destinationOptions.insert(CloudStorageConnection::RefreshTokenOption,
                                        authorised && cloudConnection ? cloudConnection->refreshToken()
                                                                      : QString());
    }
    ui->btnCloudDestinationPath->setEnabled(authorised);
    updateNavigation();
}

// Choosing a destination empties the options; a sign-in that is still valid
// is taken back into the record when the cloud page is chosen again, so the
// page never shows "True" over a record without a token.
void NewEngineWizard::restoreCloudSignIn()
{
    if (ui->destWidget->currentIndex() == CloudPage && cloudConnection && cloudConnection->isLinked())
        onAuthorizationInfo(true, cloudConnection->token(), QString());
}

void NewEngineWizard::on_btnCloudDestinationPath_clicked()
{
    if (!cloudConnection)
        return;
    CloudPathDialog dialog(CloudProvider::Dropbox, cloudConnection.get(), this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString path = dialog.selectedPath();
    if (!path.isEmpty())
        ui->leCloudDestinationPath->setText(path);
}
