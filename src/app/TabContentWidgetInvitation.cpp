// The job page's invitation code of a peer job: the QR code on the peer page,
// dragging the code as plain text, and a click that prepares an invitation
// mail. The code carries the group key, so it is never logged.

#include "app/TabContentWidget.h"
#include "core/SystemIdentity.h"
#include "ui_TabContentWidget.h"
#include "wizard/InvitationCode.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDrag>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>

namespace {
const QPoint NoPress(-1, -1);
}

QByteArray TabContentWidget::invitationCode() const
{
    return encodeInvitation(ui->leBroker->text(), ui->leName->text(), ui->leId->text(), ui->leKey->text());
}

void TabContentWidget::updateInvitationCode()
{
    ui->qrCodeWidget->setBackground(Qt::transparent);
    ui->qrCodeWidget->setData(invitationCode());
}

// The press is judged where the event happened, not where the cursor is now:
// the two differ for queued and synthetic events.
void TabContentWidget::mousePressEvent(QMouseEvent *event)
{
    dragStartPosition = NoPress;
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint onCode = ui->qrCodeWidget->mapFrom(this, event->pos());
    if (!ui->qrCodeWidget->isVisible() || !ui->qrCodeWidget->rect().contains(onCode))
        return;
    if (ui->leName->text().isEmpty() || ui->leId->text().isEmpty() || ui->leKey->text().isEmpty()) {
        QMessageBox::critical(this, QString(),
                              tr("You are missing some parameters in this copnfiguration") +
                                  QLatin1Char('\n') + tr("Please complete the form and try again."),
                              QMessageBox::Ok);
        return;
    }
    dragStartPosition = event->pos();
}

void TabContentWidget::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton) || dragStartPosition == NoPress)
        return;
    if ((event->pos() - dragStartPosition).manhattanLength() < QApplication::startDragDistance())
        return;

    auto *drag = new QDrag(this);
    auto *mime = new QMimeData;
    mime->setData(QStringLiteral("text/plain"), invitationCode());
    drag->setMimeData(mime);
    const QImage image = ui->qrCodeWidget->toImage(ui->qrCodeWidget->width());
    if (!image.isNull())
        drag->setPixmap(QPixmap::fromImage(image));
    drag->setHotSpot(ui->qrCodeWidget->mapFrom(this, event->pos()) - QPoint(0, 6));
    drag->exec(Qt::CopyAction);
}

void TabContentWidget::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || dragStartPosition == NoPress)
        return;
    if ((event->pos() - dragStartPosition).manhattanLength() >= QApplication::startDragDistance())
        return;
    dragStartPosition = NoPress;
    QDesktopServices::openUrl(invitationMailUrl(ui->leName->text(), currentUserName(), invitationCode()));
}
