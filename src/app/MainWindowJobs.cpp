// The job table: every job's list row, page, engine and thread, the wiring
// between them, new and deleted jobs, the source folder on a double click,
// and the end of the job threads when the window goes.

#include "app/MainWindow.h"
#include "ui_MainWindow.h"

#include "app/AdvancedPowerManagement.h"
#include "app/AnimatedListItem.h"
#include "app/HelpDialog.h"
#include "app/IconProvider.h"
#include "app/TabContentWidget.h"
#include "core/FileUtils.h"
#include "core/LocationIcons.h"
#include "core/LogDevice.h"
#include "engine/SyncEngine.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QThread>
#include <QUrl>

SyncEntryList MainWindow::entries() const
{
    SyncEntryList list;
    for (const SyncEngine *engine : engines)
        list << engine->entry();
    return list;
}

QString MainWindow::stateFilePath(const QUuid &id) const
{
    return dataPath + QLatin1Char('/') + id.toString() + QLatin1String(".sync");
}

bool MainWindow::addEntry(const SyncEntry &entry, bool makeCurrent)
{
    // A job whose id is taken, also by a deleted job whose thread is still
    // finishing, would share its state file.
    if (engines.contains(entry.id) || pendingStateRemovals.contains(entry.id))
        return false;
    // A finished thread of an earlier job with this id.
    delete threads.take(entry.id);

    auto *item = new AnimatedListItem(this);
    item->setText(entry.name);
    // The row may show the name shortened; the tooltip shows it whole.
    item->setToolTip(entry.name);
    item->setIcon(IconProvider::icon(locationIcon(entry.locationKind)));
    item->setData(JobListRole::JobIdRole, entry.id);

    auto *page = new TabContentWidget(this);
    page->setEntry(entry);
    ui->stackedWidget->addWidget(page);
    ui->listWidget->addItem(item);
    // The page on view follows the current row. Each change of the page on
    // view walks every widget of every page in the stack, so the stored jobs
    // are shown once, after the last (as many steps as jobs, not their square).
    if (makeCurrent) {
        ui->listWidget->setCurrentItem(item);
        ui->listWidget->update(ui->listWidget->currentIndex());
        ui->listWidget->update();
    }

    auto *engine = new SyncEngine(entry);
    auto *thread = new QThread;
    thread->setObjectName(entry.name);
    engines.insert(entry.id, engine);
    threads.insert(entry.id, thread);

    connect(engine, &SyncEngine::progress_changed, page, &TabContentWidget::onProgress_changed,
            Qt::QueuedConnection);
    connect(engine, &SyncEngine::sendprogress_changed, page, &TabContentWidget::onSendProgress_changed,
            Qt::QueuedConnection);
    connect(engine, &SyncEngine::receiveprogress_changed, page, &TabContentWidget::onReceiveProgress_changed,
            Qt::QueuedConnection);
    connect(engine, &SyncEngine::progress_changed, item, &AnimatedListItem::onProgress_changed,
            Qt::QueuedConnection);
    connect(engine, &SyncEngine::state_changed, page, &TabContentWidget::onStateChanged,
            Qt::QueuedConnection);
    connect(engine, &SyncEngine::print_detail, page, &TabContentWidget::onPrintDetail, Qt::QueuedConnection);
    connect(engine, &SyncEngine::lastsync_changed, page, &TabContentWidget::onLastSyncChanged,
            Qt::QueuedConnection);
    connect(engine, &SyncEngine::processstep_changed, page, &TabContentWidget::onProcessstepChanged,
            Qt::QueuedConnection);
    connect(engine, &SyncEngine::filesonsrc_changed, page, &TabContentWidget::onFilesOnSrcChanged,
            Qt::QueuedConnection);
    connect(engine, &SyncEngine::filesondst_changed, page, &TabContentWidget::onFilesOnDstChanged,
            Qt::QueuedConnection);
    connect(engine, &SyncEngine::filestocopy_changed, page, &TabContentWidget::onFilesToCopyChanged,
            Qt::QueuedConnection);
    connect(engine, &SyncEngine::filestodel_changed, page, &TabContentWidget::onFilesToDelChanged,
            Qt::QueuedConnection);
    connect(engine, &SyncEngine::userrequest, page, &TabContentWidget::onUserRequest, Qt::QueuedConnection);
    connect(engine, &SyncEngine::promptDelete, page, &TabContentWidget::onPromptDelete, Qt::QueuedConnection);
    connect(engine, &SyncEngine::promptDeletes, page, &TabContentWidget::onPromptDeletes,
            Qt::QueuedConnection);
    connect(engine, &SyncEngine::saveSettings, this, &MainWindow::onSaveSettings, Qt::QueuedConnection);
    connect(page, &TabContentWidget::onApply_clicked, item, &AnimatedListItem::onSettings_changed);
    connect(page, &TabContentWidget::onApply_clicked, engine, &SyncEngine::onSettings_changed,
            Qt::QueuedConnection);
    // Before onFinished: the deletion is requested first and carried out
    // once onFinished has returned, as the finishing thread handles its
    // deferred deletions.
    connect(thread, &QThread::finished, engine, &QObject::deleteLater);
    connect(page, &TabContentWidget::onStart_clicked, engine, &SyncEngine::onStart_clicked,
            Qt::QueuedConnection);
    connect(page, &TabContentWidget::onStop_clicked, engine, &SyncEngine::onStop_clicked,
            Qt::QueuedConnection);
    connect(page, &TabContentWidget::answerDelete, engine, &SyncEngine::onAnswerDelete, Qt::QueuedConnection);
    connect(page, &TabContentWidget::answerDeletes, engine, &SyncEngine::onAnswerDeletes,
            Qt::QueuedConnection);
    connect(page, &TabContentWidget::changeIcon, item, &AnimatedListItem::onSetIconWithOverLay);
    connect(page, &TabContentWidget::displayHelp, helpDialog, &HelpDialog::onDisplayHelp);
    connect(powerManagement, &AdvancedPowerManagement::powerChanged, engine, &SyncEngine::onPowerChanged);
    // A job made while the computer goes to sleep (the stored jobs are made
    // while the window shows) hears of it as the others did.
    if (suspended)
        QMetaObject::invokeMethod(
            engine, [engine] { engine->onPowerChanged(APMState::Suspend); }, Qt::QueuedConnection);
    connect(thread, &QThread::started, engine, &SyncEngine::onStarted);
    connect(thread, &QThread::finished, engine, &SyncEngine::onFinished);
    connect(engine, &SyncEngine::info, page, &TabContentWidget::onPrintDetail, Qt::QueuedConnection);
    connect(engine, &SyncEngine::systrayMessage, this, &MainWindow::onSystrayMessage, Qt::QueuedConnection);
    connect(this, &MainWindow::syncAll, engine, &SyncEngine::onStart_clicked, Qt::QueuedConnection);
    connect(engine, &SyncEngine::illegalDeleteNotice, this, &MainWindow::onIllegalDeleteNotice,
            Qt::QueuedConnection);

    LOG_DEBUG << "main" << QThread::currentThread();
    engine->moveToThread(thread);
    startJobThread(entry.id);
    return true;
}

bool MainWindow::startJobThread(const QUuid &id)
{
    QThread *thread = threads.value(id);
    thread->start(QThread::InheritPriority);
    // A refused thread is neither running nor finished, and may be started
    // again. What was sent to the engine meanwhile waits in its thread's
    // queue and is handled once the thread runs.
    const bool running = thread->isRunning();
    auto *page = qobject_cast<TabContentWidget *>(pageOf(id));
    if (running) {
        if (jobsWithoutThread.remove(id)) {
            LOG_INFO << "the thread of job" << thread->objectName() << "runs now";
            if (page)
                page->onPrintDetail(tr("The system allowed the job's thread: the job runs now."));
        }
        return true;
    }
    if (!jobsWithoutThread.contains(id)) {
        jobsWithoutThread.insert(id);
        LOG_ERROR << "the thread of job" << thread->objectName()
                  << "could not be started (the system allows no more threads); trying again";
        const QString text =
            tr("This job cannot start: the system allows no more threads. Tandrel tries again every %n "
               "second(s).",
               nullptr, JobThreadRetryMs / 1000);
        if (page) {
            page->onProcessstepChanged(text);
            page->onPrintDetail(text);
        }
    }
    if (!jobThreadRetry.isActive())
        jobThreadRetry.start(JobThreadRetryMs);
    return false;
}

void MainWindow::retryJobThreads()
{
    if (!shuttingDown) {
        for (const QUuid &id : QSet<QUuid>(jobsWithoutThread)) {
            if (!startJobThread(id))
                break; // the limit still holds: the others wait for the next try
        }
    }
    if (shuttingDown || jobsWithoutThread.isEmpty())
        jobThreadRetry.stop();
}

QWidget *MainWindow::pageOf(const QUuid &id) const
{
    for (int row = 0; row < ui->listWidget->count(); ++row) {
        if (ui->listWidget->item(row)->data(JobListRole::JobIdRole).toUuid() == id)
            return ui->stackedWidget->widget(row + 1);
    }
    return nullptr;
}

void MainWindow::addStoredJob(const StoredJob &job)
{
    const SyncEntry &entry = job.entry;
    if (!addEntry(entry, false)) {
        LOG_WARNING << "stored job" << entry.name << "skipped: its id" << entry.id << "is already in use";
        return;
    }
    // Behind the engine's start-up on its thread, as the order would have
    // come had the job been made before it.
    if (syncAllPending)
        QMetaObject::invokeMethod(engines.value(entry.id), &SyncEngine::onStart_clicked,
                                  Qt::QueuedConnection);
    if (!job.sourceOpened)
        keptSourceBlocks.insert(entry.id, entry.sourceProtectedOptions);
    if (!job.destinationOpened)
        keptDestinationBlocks.insert(entry.id, entry.destinationProtectedOptions);
    if (!job.sourceOpened || !job.destinationOpened)
        LOG_WARNING << "the stored options of job" << entry.name
                    << "could not be opened; they are kept as stored until entered again";
}

void MainWindow::addStoredJobs()
{
    if (shuttingDown) {
        storedJobTimer.stop();
        return;
    }
    // A slice at a time, so the window keeps answering while the list fills.
    QElapsedTimer slice;
    slice.start();
    do
        addStoredJob(storedJobs.takeFirst());
    while (!storedJobs.isEmpty() && slice.elapsed() < StoredJobSliceMs);
    ui->actionDelete->setEnabled(!engines.isEmpty());
    if (!storedJobs.isEmpty())
        return;
    storedJobTimer.stop();
    syncAllPending = false;
    LOG_INFO << "every stored job is loaded:" << engines.size();
    // The last job is the current one, unless the user chose another meanwhile.
    if (ui->listWidget->currentRow() == rowShownFirst)
        ui->listWidget->setCurrentRow(ui->listWidget->count() - 1);
}

void MainWindow::onNewEntry(SyncEntry e)
{
    if (!addEntry(e)) {
        LOG_ERROR << "new job" << e.name << "not added: its id" << e.id << "is already in use";
        return;
    }
    saveSettings();
    ui->actionDelete->setEnabled(!engines.isEmpty());
    ui->listWidget->setCurrentRow(ui->listWidget->count() - 1);
}

void MainWindow::delEntry(int row)
{
    if (row < 0 || row >= ui->listWidget->count())
        return;
    // The job named, its files spared, and No for a Return pressed in haste.
    const QString name = ui->listWidget->item(row)->text();
    QMessageBox question(QMessageBox::Question, tr("Delete sync job"),
                         tr("Do you want to delete the sync job \"%1\"?").arg(name) + QStringLiteral("\n\n") +
                             tr("The files in its source and destination folders are not touched; only the "
                                "job and its record of the last synchronisation are removed."),
                         QMessageBox::Yes | QMessageBox::No, this);
    question.setTextFormat(Qt::PlainText);
    question.setDefaultButton(QMessageBox::No);
    if (question.exec() != QMessageBox::Yes)
        return;

    // Row i shows page i + 1 (page 0 is the hint). The page leaves the stack
    // before the row leaves the list, so the list's change of current row
    // never points one page too far.
    QWidget *page = ui->stackedWidget->widget(row + 1);
    ui->stackedWidget->removeWidget(page);
    QListWidgetItem *item = ui->listWidget->takeItem(row);
    const QUuid id = item->data(JobListRole::JobIdRole).toUuid();

    if (jobsWithoutThread.remove(id)) {
        // Nothing of the job ever ran: its engine and thread go now, and so
        // does any file of an earlier job with this id.
        delete engines.take(id);
        delete threads.take(id);
        pendingStateRemovals.insert(id);
        removeStateFile(id);
    } else if (SyncEngine *engine = engines.take(id)) {
        QThread *thread = threads.value(id);
        // A running pass stops at its next check; the state file goes once
        // the thread has finished, so no pass can write it again.
        engine->requestStop();
        pendingStateRemovals.insert(id);
        connect(
            thread, &QThread::finished, this, [this, id] { removeStateFile(id); }, Qt::QueuedConnection);
        thread->quit();
    } else {
        LOG_ERROR << "engine id" << id << "not found";
    }

    delete page;
    delete item;
    ui->stackedWidget->setCurrentIndex(ui->listWidget->currentRow() + 1);
}

void MainWindow::removeStateFile(const QUuid &id)
{
    if (!pendingStateRemovals.remove(id))
        return;
    // The engine keeps beside the state file its journal, the roots'
    // identities, an account's revisions, the source's digests and the peer
    // link's members and transfers, and sets aside as damaged what did not read back; all of
    // them go with it.
    const QString state = stateFilePath(id);
    QStringList paths;
    for (const char *suffix :
         {"", ".journal", ".roots", ".revisions", ".source-digests", ".members", ".transfers"}) {
        const QString path = state + QLatin1String(suffix);
        paths << path << path + QLatin1String(".damaged");
    }
    for (const QString &path : qAsConst(paths)) {
        if (QFileInfo::exists(path) && !FileUtils::remove(path))
            LOG_ERROR << "file of deleted job" << id << "could not be removed" << path;
    }
}

void MainWindow::on_listWidget_currentRowChanged(int row)
{
    ui->stackedWidget->setCurrentIndex(row + 1);
}

void MainWindow::on_listWidget_itemDoubleClicked(QListWidgetItem *listWidgetItem)
{
    const QUuid id = listWidgetItem->data(JobListRole::JobIdRole).toUuid();
    const SyncEngine *engine = engines.value(id);
    if (!engine)
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(engine->sourcePath()));
}

void MainWindow::stopAllJobs()
{
    // Every engine stops first, so the threads end together and a pass that
    // would start after the request never runs. After an Exit every engine
    // was asked already, and each one whose thread has ended went with it:
    // only a window closed without an Exit asks them here.
    if (!shuttingDown) {
        for (SyncEngine *engine : qAsConst(engines))
            engine->requestStop();
    }
    // A job whose thread never ran has nothing to wait for; its engine,
    // which no finished thread will delete, goes here.
    jobThreadRetry.stop();
    for (const QUuid &id : qAsConst(jobsWithoutThread))
        delete engines.take(id);
    jobsWithoutThread.clear();
    for (QThread *thread : qAsConst(threads))
        thread->quit();
    // A running thread must not be destroyed, and a pass may still use the
    // flash-drive table, the settings and the logger: wait for every thread.
    for (auto it = threads.cbegin(); it != threads.cend(); ++it) {
        QThread *thread = it.value();
        if (!thread->wait(1000)) {
            LOG_WARNING << "waiting for job thread" << thread->objectName() << "to end its pass";
            thread->wait();
        }
        delete thread;
    }
    threads.clear();
    engines.clear();
    for (const QUuid &id : QSet<QUuid>(pendingStateRemovals))
        removeStateFile(id);
}
