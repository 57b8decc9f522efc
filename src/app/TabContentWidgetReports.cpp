// The job page's share of the engine's reports: progress bars, step and
// last-sync labels, the detail log, the notice area and the queue of
// deletion questions with their answers.

#include "app/IconProvider.h"
#include "app/TabContentWidget.h"
#include "core/JobRecord.h"
#include "core/LocationIcons.h"
#include "core/LogDevice.h"
#include "engine/SyncEngine.h"

#include "ui_TabContentWidget.h"
#include "wizard/ElidedLabel.h"

#include <QDir>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace {
const char *const InformationOverlay = ":/res/information_32.png";
const char *const WarningOverlay = ":/res/warning_32.png";
const char *const InformationImage = ":/res/information_64.png";
const char *const WarningImage = ":/res/warning_64.png";

// Questions waiting at once; the deletions beyond are proposed again by the
// next pass, and the page stays usable whatever a pass or a member sends.
constexpr int MaxQueuedQuestions = 10000;

QString requestKey(const DeleteRequest &r)
{
    return QString::number(r.type) + QLatin1Char(r.onDestination ? 'd' : 's') + r.path;
}

// The question leaves the queue with the newest proposal's generation.
DeleteRequest takeQuestion(QList<DeleteRequest> &list, QHash<QString, quint64> &index)
{
    DeleteRequest request = list.takeFirst();
    request.generation = qMax(request.generation, index.take(requestKey(request)));
    return request;
}
} // namespace

void TabContentWidget::onProgress_changed(int value)
{
    ui->progressBar->setValue(value);
}

void TabContentWidget::onSendProgress_changed(int value)
{
    ui->pbSending->setValue(value);
}

void TabContentWidget::onReceiveProgress_changed(int value)
{
    ui->pbReceiving->setValue(value);
}

void TabContentWidget::onStateChanged(int state)
{
    engineState = state;
}

// Detail lines carry names from disks, shares and other computers: they go
// into the log as plain text, never as markup. As with QTextEdit::append, the
// view follows the end only when it already showed the end.
void TabContentWidget::onPrintDetail(QString txt)
{
    QScrollBar *bar = ui->textEdit->verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();

    QTextDocument *document = ui->textEdit->document();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    if (!document->isEmpty())
        cursor.insertBlock();
    cursor.insertText(txt);

    if (atEnd)
        bar->setValue(bar->maximum());
}

void TabContentWidget::onLastSyncChanged(QString txt)
{
    ui->lblLastSync->setText(txt);
}

void TabContentWidget::onProcessstepChanged(QString txt)
{
    ui->lblProcessStep->setText(txt);
}

void TabContentWidget::onFilesOnSrcChanged(int) {}
void TabContentWidget::onFilesOnDstChanged(int) {}
void TabContentWidget::onFilesToCopyChanged(int) {}
void TabContentWidget::onFilesToDelChanged(int) {}

void TabContentWidget::onUserRequest(int i, QString txt)
{
    const QString icon = locationIcon(entry.locationKind);
    const QString shortText = elidePath(txt, 40);
    QString shown;
    bool showIcon = false;

    switch (i) {
    case 0:
        shown = txt;
        emit changeIcon(icon, QString());
        break;
    case 1:
        shown = txt;
        showIcon = true;
        emit changeIcon(icon, QLatin1String(InformationOverlay));
        ui->lblIcon->setPixmap(IconProvider::pixmap(QLatin1String(InformationImage)));
        break;
    case 2:
        ui->lblReceiving->setText(shortText);
        ui->lblSending->setText(shortText);
        return;
    case 3:
        ui->lblSending->setText(shortText);
        return;
    case 4:
        ui->lblReceiving->setText(shortText);
        return;
    case 5:
        shown = tr("Delete: %1 ?").arg(shortText);
        showIcon = true;
        emit changeIcon(icon, QLatin1String(WarningOverlay));
        ui->lblIcon->setPixmap(IconProvider::pixmap(QLatin1String(WarningImage)));
        break;
    default:
        break;
    }

    ui->lblText->setToolTip(txt);
    // Wrapped to the label's width: set as it stands, a long notice was
    // clipped without a sign once a question had been shown there.
    ElidedLabel::setWrapped(ui->lblText, shown);
    ui->lblIcon->setVisible(showIcon);
    ui->btnAll->setVisible(i == 5);
    ui->btnAllow->setVisible(i == 5);
    ui->btnDeny->setVisible(i == 5);
    promptShown = false;

    // A cleared notice area gives the waiting question its place back; left
    // hidden, it and every question behind it would wait unseen.
    if (i == 0 && !promptList.isEmpty())
        showNextPrompt();
}

void TabContentWidget::onPromptDelete(DeleteRequest info)
{
    LOG_DEBUG << "onPromptDelete" << info.path;
    if (allowAll) {
        LOG_INFO << "deletion allowed by \"Allow all\":" << info.path
                 << (info.onDestination ? "on destination" : "on source");
        info.skip = 0;
        // The proposals of a pass come one by one; those that arrived by the
        // end of this turn of the event loop go to the engine as one run.
        if (allowedLater.isEmpty())
            QMetaObject::invokeMethod(this, &TabContentWidget::sendAllowedLater, Qt::QueuedConnection);
        allowedLater.append(info);
        return;
    }
    // Every pass proposes the deletions it finds again; one question per
    // deletion is enough, and its answer covers the repeat. It answers for
    // the newest proposal, which the engine still takes.
    const auto queued = promptIndex.find(requestKey(info));
    if (queued != promptIndex.end()) {
        LOG_DEBUG << "already in prompt list";
        *queued = qMax(*queued, info.generation);
        return;
    }
    if (promptList.size() >= MaxQueuedQuestions) {
        LOG_WARNING << "deletion question dropped, too many waiting:" << info.path;
        return;
    }
    LOG_DEBUG << "adding to prompt list" << promptList.size();
    promptList.append(info);
    promptIndex.insert(requestKey(info), info.generation);
    if (promptList.size() == 1 || !promptShown) {
        LOG_DEBUG << "showing prompt";
        showNextPrompt();
    }
}

void TabContentWidget::onPromptDeletes(QList<DeleteRequest> requests)
{
    if (!allowAll) {
        for (const DeleteRequest &request : qAsConst(requests))
            onPromptDelete(request);
        return;
    }
    for (DeleteRequest &request : requests) {
        LOG_INFO << "deletion allowed by \"Allow all\":" << request.path
                 << (request.onDestination ? "on destination" : "on source");
        request.skip = 0;
    }
    emit answerDeletes(requests);
}

void TabContentWidget::showNextPrompt()
{
    const QString icon = locationIcon(entry.locationKind);
    QString toolTip, text, path;
    const bool show = !promptList.isEmpty();
    if (show) {
        const DeleteRequest &first = promptList.first();
        QString root = entry.sourcePath;
        if (first.onDestination) {
            root = JobRecord::localDestinationFolder(entry);
            if (root.isEmpty())
                root = entry.destinationPath;
        }
        toolTip = root.isEmpty() ? first.path : QDir::cleanPath(root + QLatin1Char('/') + first.path);
        text = first.onDestination ? tr("Delete on the destination: %1 ?") : tr("Delete on the source: %1 ?");
        path = first.path;
        emit changeIcon(icon, QLatin1String(WarningOverlay));
    } else {
        emit changeIcon(icon, QString());
    }
    ui->lblIcon->setPixmap(IconProvider::pixmap(QLatin1String(WarningImage)));
    ui->lblText->setToolTip(toolTip);
    // Cut to the label's width with the file name kept: the layout clipped
    // the name itself at 800 px.
    ElidedLabel::setPath(ui->lblText, path, text.isEmpty() ? QStringLiteral("%1") : text);
    ui->lblIcon->setVisible(show);
    ui->btnAll->setVisible(show);
    ui->btnAllow->setVisible(show);
    ui->btnDeny->setVisible(show);
    promptShown = show;
}

void TabContentWidget::dropQuestions()
{
    if (!promptList.isEmpty() || allowAll)
        LOG_INFO << "new folders: dropped" << promptList.size() << "deletion questions and \"Allow all\"";
    promptList.clear();
    promptIndex.clear();
    allowedLater.clear();
    allowAll = false;
    showNextPrompt();
}

void TabContentWidget::dropWithdrawnQuestions()
{
    const SyncEntry &before = appliedEntry;
    // The switch itself says "no deletions there" when the user turns it
    // off, also for a folder whose pass asks about each deletion whatever the
    // switch: the questions asked before go; that pass asks again.
    const bool switchedOff = before.allowDeletionsOnDestination && !entry.allowDeletionsOnDestination;
    const bool withdrawn =
        switchedOff ||
        (SyncEngine::deletionsAsked(before, false) && !SyncEngine::deletionsAsked(entry, false)) ||
        (SyncEngine::deletionsAsked(before, true) && !SyncEngine::deletionsAsked(entry, true)) ||
        before.excludePatterns != entry.excludePatterns ||
        before.excludePatternList != entry.excludePatternList ||
        before.excludeFilesAndFolders != entry.excludeFilesAndFolders ||
        before.excludeList != entry.excludeList || before.includeList != entry.includeList;
    if (!withdrawn)
        return;
    if (allowAll)
        LOG_INFO << "the deletion settings changed: \"Allow all\" ends";
    allowAll = false;
    auto stillAllowed = [this, switchedOff](const QList<DeleteRequest> &requests) {
        QList<DeleteRequest> kept = SyncEngine::allowedAnswers(entry, requests);
        if (switchedOff)
            kept.erase(std::remove_if(kept.begin(), kept.end(),
                                      [](const DeleteRequest &r) { return r.onDestination != 0; }),
                       kept.end());
        return kept;
    };
    allowedLater = stillAllowed(allowedLater);

    const QList<DeleteRequest> kept = stillAllowed(promptList);
    const int dropped = promptList.size() - kept.size();
    if (dropped == 0)
        return;
    QHash<QString, quint64> keptIndex;
    for (const DeleteRequest &request : kept)
        keptIndex.insert(requestKey(request), promptIndex.value(requestKey(request)));
    promptList = kept;
    promptIndex.swap(keptIndex);
    LOG_INFO << "the deletion settings changed: dropped" << dropped << "deletion questions";
    const QString told = dropped == 1 ? tr("One deletion question was dropped: the job's settings no longer "
                                           "allow that deletion.")
                                      : tr("%1 deletion questions were dropped: the job's settings no longer "
                                           "allow those deletions.")
                                            .arg(dropped);
    onPrintDetail(told);
    // A notice that has the area keeps it; the next question comes after it.
    if (!promptShown)
        return;
    if (promptList.isEmpty())
        onUserRequest(1, told);
    else
        showNextPrompt();
}

void TabContentWidget::sendAllowedLater()
{
    if (allowedLater.isEmpty())
        return;
    const QList<DeleteRequest> run = std::move(allowedLater);
    allowedLater.clear();
    emit answerDeletes(run);
}

void TabContentWidget::answerFirstPrompt(int skip)
{
    if (!promptList.isEmpty()) {
        DeleteRequest request = takeQuestion(promptList, promptIndex);
        request.skip = skip;
        emit answerDelete(request);
    }
    showNextPrompt();
}

void TabContentWidget::on_btnAllow_clicked()
{
    answerFirstPrompt(0);
}

void TabContentWidget::on_btnDeny_clicked()
{
    answerFirstPrompt(1);
}

// Allows the queued deletions and every later one of this job until the
// application ends; each is logged, as the user sees none of the later ones.
// The queue goes to the engine in one call, which carries it out as one run.
void TabContentWidget::on_btnAll_clicked()
{
    allowAll = true;
    QList<DeleteRequest> run;
    run.reserve(promptList.size());
    while (!promptList.isEmpty()) {
        DeleteRequest request = takeQuestion(promptList, promptIndex);
        request.skip = 0;
        LOG_INFO << "deletion allowed by \"Allow all\":" << request.path
                 << (request.onDestination ? "on destination" : "on source");
        run.append(request);
    }
    if (!run.isEmpty())
        emit answerDeletes(run);
    showNextPrompt();
}

void TabContentWidget::on_btnStartStop_clicked()
{
    emit onStart_clicked();
}

QString TabContentWidget::elidePath(const QString &path, int limit)
{
    if (path.size() <= limit)
        return path;

    const QStringList sections = path.split(QLatin1Char('/'));
    const int n = sections.size();
    if (n < 3) {
        // Nothing to take out of the middle: keep the end, which names the
        // file.
        const QString dots = QStringLiteral("...");
        return dots + path.right(qMax(0, limit - dots.size()));
    }

    const int h = n / 2;
    int a = n % 2, b = 0;
    int last = h - a;
    int first = -h;
    QString result;
    do {
        result = sections.mid(0, last + 1).join(QLatin1Char('/')) + QStringLiteral("/.../") +
                 sections.mid(n + first).join(QLatin1Char('/'));
        if (a == b) {
            ++a;
            --last;
        } else {
            ++b;
            ++first;
        }
    } while (result.size() > limit && a < h);
    return result;
}
