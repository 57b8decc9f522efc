// The invitation of a group job: shown as a QR code on the network-peer page,
// handed on by dragging the code or by a click that prepares a mail, and taken
// back in from text dropped on the wizard.

#include "core/SystemIdentity.h"
#include "ui_NewEngineWizard.h"
#include "wizard/InvitationCode.h"
#include "wizard/NewEngineWizard.h"
#include "wizard/StandardFolders.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QRegularExpression>

#include <algorithm>

namespace {

const QPoint NoPress(-1, -1);

// Suffixes "(1)" ... "(MaxNameSuffix)" are tried for a name whose folder
// exists already.
constexpr int MaxNameSuffix = 999;

// The shortest invitation code is about a hundred characters; a run of code
// characters this long is taken for one.
constexpr int MinDamagedCodeChars = 32;

QString invitationCode(const Ui::NewEngineWizard &ui)
{
    return QString::fromLatin1(
        encodeInvitation(ui.leBroker->text(), ui.leName->text(), ui.leId->text(), ui.leKey->text()));
}

bool isCodeLine(const QString &line)
{
    static const QRegularExpression code(QStringLiteral("^[A-Za-z0-9_-]+=*$"));
    return code.match(line).hasMatch();
}

// The code may arrive alone or inside a whole mail body, broken into lines
// and perhaps quoted ("> "). Every run of lines made only of code characters
// is a candidate, longest first; the text as a whole comes last.
QStringList codeCandidates(const QString &text)
{
    QStringList candidates;
    QString block;
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
    for (QString line : lines) {
        line = line.trimmed();
        while (line.startsWith(QLatin1Char('>')))
            line = line.mid(1).trimmed();
        if (!line.isEmpty() && isCodeLine(line)) {
            block += line;
            continue;
        }
        if (!block.isEmpty())
            candidates << block;
        block.clear();
    }
    if (!block.isEmpty())
        candidates << block;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const QString &a, const QString &b) { return a.size() > b.size(); });
    candidates << text;
    return candidates;
}

// A relay server is a host name or IPv4 address with an optional port.
bool isRelayServer(const QString &broker)
{
    static const QRegularExpression form(QStringLiteral("^([A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:"
                                                        "\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*)"
                                                        "(?::([0-9]{1,5}))?$"));
    const QRegularExpressionMatch match = form.match(broker);
    if (!match.hasMatch() || match.captured(1).size() > 253)
        return false;
    if (match.captured(2).isEmpty())
        return true;
    const int port = match.captured(2).toInt();
    return port >= 1 && port <= 65535;
}

} // namespace

void NewEngineWizard::updateInvitationCode()
{
    ui->qrCodeWidget->setBackground(Qt::transparent);
    ui->qrCodeWidget->setData(
        encodeInvitation(ui->leBroker->text(), ui->leName->text(), ui->leId->text(), ui->leKey->text()));
}

void NewEngineWizard::on_btnGenerateNew_clicked()
{
    ui->leId->setText(generateId());
    ui->leKey->setText(generateId());
    updateInvitationCode();
}

// The QR code counts only while the user can see it.
bool NewEngineWizard::qrCodeShown() const
{
    return ui->mainWidget->currentIndex() == 0 && ui->destWidget->currentIndex() == 1 &&
           ui->qrCodeWidget->isVisible();
}

void NewEngineWizard::mousePressEvent(QMouseEvent *event)
{
    dragStartPosition = NoPress;
    if (event->button() == Qt::LeftButton && qrCodeShown() &&
        ui->qrCodeWidget->rect().contains(ui->qrCodeWidget->mapFrom(this, event->pos()))) {
        if (ui->leName->text().isEmpty() || ui->leId->text().isEmpty() || ui->leKey->text().isEmpty()) {
            QMessageBox::critical(this, QString(),
                                  tr("You are missing some parameters in this copnfiguration") +
                                      QLatin1Char('\n') + tr("Please complete the form and try again."));
        } else {
            dragStartPosition = event->pos();
        }
    }
    QDialog::mousePressEvent(event);
}

void NewEngineWizard::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton) || dragStartPosition == NoPress)
        return;
    if ((event->pos() - dragStartPosition).manhattanLength() < QApplication::startDragDistance())
        return;
    dragStartPosition = NoPress;
    auto *mime = new QMimeData;
    mime->setText(invitationCode(*ui));
    auto *drag = new QDrag(this);
    drag->setMimeData(mime);
    drag->setPixmap(QPixmap::fromImage(ui->qrCodeWidget->toImage(ui->qrCodeWidget->width())));
    drag->setHotSpot(ui->qrCodeWidget->mapFrom(this, event->pos()) - QPoint(0, 6));
    drag->exec(Qt::MoveAction);
}

// A click on the QR code (a press and a release without a drag) prepares the
// invitation mail.
void NewEngineWizard::mouseReleaseEvent(QMouseEvent *event)
{
    const QPoint start = dragStartPosition;
    dragStartPosition = NoPress;
    if (event->button() != Qt::LeftButton || start == NoPress || !qrCodeShown())
        return;
    if ((event->pos() - start).manhattanLength() >= QApplication::startDragDistance())
        return;
    QDesktopServices::openUrl(
        invitationMailUrl(ui->leName->text(), currentUserName(), invitationCode(*ui).toLatin1()));
}

void NewEngineWizard::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasFormat(QStringLiteral("text/plain")))
        event->acceptProposedAction();
}

void NewEngineWizard::dropEvent(QDropEvent *event)
{
    takeInvitation(event->mimeData()->text());
    event->acceptProposedAction();
}

// A text that holds no invitation changes nothing. An invitation is taken
// only as a whole: it becomes a group job that carries the relay server, the
// group id and the key, or the user is told why it cannot.
bool NewEngineWizard::takeInvitation(const QString &text)
{
    QString broker, name, id, key;
    bool found = false;
    for (const QString &candidate : codeCandidates(text)) {
        if (decodeInvitation(candidate, broker, name, id, key) && !broker.isEmpty() && !name.isEmpty() &&
            !id.isEmpty() && !key.isEmpty()) {
            found = true;
            break;
        }
    }
    const QString title = QCoreApplication::applicationName();
    if (!found) {
        // A long run of code characters was meant as an invitation; other
        // text dropped on the wizard is not worth a word.
        const QStringList candidates = codeCandidates(text);
        if (candidates.size() > 1 && candidates.first().size() >= MinDamagedCodeChars)
            QMessageBox::warning(this, title,
                                 tr("The dropped invitation is damaged or incomplete and cannot be used. "
                                    "Please drop the whole text block of the invitation mail, or ask for "
                                    "a new invitation."));
        return false;
    }

    if (!isRelayServer(broker)) {
        QMessageBox::warning(this, title, tr("The invitation names no valid relay server."));
        return false;
    }
    if (!StandardFolders::isJobName(name)) {
        QMessageBox::warning(this, title,
                             tr("The job name of the invitation cannot be used as a folder name."));
        return false;
    }
    const int peer = ui->cbDestination->findData(int(LocationKind::NetworkPeer));
    if (peer < 0) {
        QMessageBox::warning(
            this, title,
            tr("This invitation is for a job shared by a group of computers, which this version "
               "cannot create."));
        return false;
    }

    ui->cbDestination->setCurrentIndex(peer);
    ui->leBroker->setText(broker);
    ui->leName->setText(name);
    ui->leId->setText(id);
    ui->leKey->setText(key);

    if (currentSourceKind() == LocationKind::LocalFolder || currentSourceKind() == LocationKind::SourceCode) {
        // The source folder follows the name: find a name whose folder does
        // not exist yet, cutting the name so that the suffix fits the field.
        const int room = ui->leName->maxLength();
        for (int n = 1; QFileInfo::exists(ui->leSource->text()); ++n) {
            if (n > MaxNameSuffix) {
                QMessageBox::warning(
                    this, title,
                    tr("Every folder for the job name %1 exists already. Please choose another "
                       "name.")
                        .arg(name));
                break;
            }
            const QString suffix = QStringLiteral("(%1)").arg(n);
            ui->leName->setText(name.left(room - suffix.size()) + suffix);
        }
    }
    return true;
}
