/*
 * Runs a SyncEngine on a thread of its own and lets a test drive it as if in step. Calls go to the
 * engine as queued slot invocations, and its signals come back through queued connections to
 * receiver, whose lambdas fill the report lists on the test's thread. Those lists therefore grow
 * just while the test's thread delivers events, which waitFor(), runPass() and onEngineThread()
 * do. start() has to come before the calls that reach the engine, and stop() ends the thread and
 * with it the engine. The tree helpers read the disk directly and need no engine.
 */
#include "support/EngineFixture.h"

#include "engine/SyncEngine.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QUuid>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Waits on the test's thread, delivering its events, until done() holds.
bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The conditions passed in depend on reports that arrive as events, so events must be
    // delivered between two checks. processEvents() returns at once when nothing is pending; the
    // short sleep keeps the loop from spinning.
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

} // namespace

EngineFixture::EngineFixture()
{
    // job is public: a test may change these defaults until start() hands the job to the engine.
    job.id = QUuid::createUuid();
    job.name = QStringLiteral("fixture job");
    job.sourcePath = source.root();
    job.destinationKind = DestinationKind::LocalFolder;
    job.destinationPath = destination.root();
    job.trigger = SyncTrigger::Manual;
}

EngineFixture::~EngineFixture()
{
    // The engine must be gone before the members are destroyed: a QThread must not be destroyed
    // while it runs, and both trees belong to this object.
    stop();
    for (const QString &folder : qAsConst(immutableFolders))
        setImmutable(folder, false);
}

bool EngineFixture::start()
{
    engineObject = new SyncEngine(job);
    engineObject->setDestinationSideFactory(faultySideFactory(faults));
    // Needs an engine without a parent. From here on its queued slots run on the new thread.
    engineObject->moveToThread(&thread);
    thread.setObjectName(job.name);
    QObject::connect(&thread, &QThread::started, engineObject, &SyncEngine::onStarted);
    // deleteLater() just posts the deletion, which the thread carries out after finished() has
    // been emitted. onFinished, though connected second, still runs on a live engine.
    QObject::connect(&thread, &QThread::finished, engineObject, &QObject::deleteLater);
    QObject::connect(&thread, &QThread::finished, engineObject, &SyncEngine::onFinished);

    // Queued, so that each lambda runs on the test's thread, where receiver lives, and the lists
    // need no lock.
    const auto queued = Qt::QueuedConnection;
    bool started = false;
    QObject::connect(
        engineObject, &SyncEngine::state_changed, &receiver,
        [&started](int state) {
            if (state == EngineState::Idle)
                started = true;
        },
        queued);
    QObject::connect(
        engineObject, &SyncEngine::promptDelete, &receiver, [this](DeleteRequest r) { prompts.append(r); },
        queued);
    // Single and grouped prompts go into the same list, so the index in answered covers both.
    QObject::connect(
        engineObject, &SyncEngine::promptDeletes, &receiver,
        [this](const QList<DeleteRequest> &proposed) { prompts.append(proposed); }, queued);
    QObject::connect(
        engineObject, &SyncEngine::print_detail, &receiver, [this](QString t) { details.append(t); }, queued);
    QObject::connect(
        engineObject, &SyncEngine::userrequest, &receiver,
        [this](int type, QString t) { notices.append(qMakePair(type, t)); }, queued);
    QObject::connect(
        engineObject, &SyncEngine::illegalDeleteNotice, &receiver,
        [this](QString, QString text) { illegalDeletes.append(text); }, queued);
    QObject::connect(
        engineObject, &SyncEngine::passFinished, &receiver, [this](int state) { passEnds.append(state); },
        queued);
    QObject::connect(
        engineObject, &SyncEngine::deletionsSettled, &receiver, [this] { ++settled; }, queued);
    QObject::connect(
        engineObject, &SyncEngine::processstep_changed, &receiver, [this](QString t) { steps.append(t); },
        queued);
    QObject::connect(
        engineObject, &SyncEngine::lastsync_changed, &receiver, [this](QString t) { lastSyncs.append(t); },
        queued);

    // Started after the connections are made; otherwise the report of the idle state could be
    // missed and the wait below would run out.
    thread.start();
    const bool ok = waitFor([&started] { return started; }, 10000);
    // The start-up lambda's flag lives on this stack frame only.
    QObject::disconnect(engineObject, &SyncEngine::state_changed, &receiver, nullptr);
    return ok;
}

void EngineFixture::stop()
{
    // Makes a second call harmless, such as the destructor's after a test has stopped the engine
    // itself.
    if (!thread.isRunning())
        return;
    thread.quit();
    // Blocks without delivering events: reports sent during the shutdown stay queued until the
    // test's thread next handles events.
    thread.wait();
    engineObject = nullptr;
}

int EngineFixture::runPass(int timeoutMs)
{
    // Counted before the request, so that ends of earlier passes do not satisfy the wait: with two
    // ends on the list, the wait lasts until there are three.
    const int before = passEnds.size();
    QMetaObject::invokeMethod(engineObject, "onStart_clicked", Qt::QueuedConnection);
    if (!waitFor([&] { return passEnds.size() > before; }, timeoutMs))
        return -1;
    // Reports sent before the end of the pass have arrived with it; those
    // queued behind it are delivered here.
    QCoreApplication::processEvents();
    return passEnds.last();
}

void EngineFixture::onEngineThread(const std::function<void()> &fn)
{
    // The call is queued behind what this thread has already posted to the engine, so its return
    // also means that those calls have run. The captured references hold because acquire() keeps
    // this frame alive until fn is done. Calling this from the engine's own thread, or without a
    // running one, would block forever, and so would an fn that waits for the test's thread.
    QSemaphore done;
    QMetaObject::invokeMethod(
        engineObject,
        [&] {
            fn();
            done.release();
        },
        Qt::QueuedConnection);
    done.acquire();
    QCoreApplication::processEvents();
}

void EngineFixture::applySettings(const SyncEntry &entry)
{
    QMetaObject::invokeMethod(engineObject, "onSettings_changed", Qt::QueuedConnection,
                              Q_ARG(SyncEntry, entry));
    // An empty round trip: it comes back after the settings slot queued before it has run.
    onEngineThread([] {});
}

QList<DeleteRequest> EngineFixture::answerPrompts(bool allow)
{
    // With five prompts received and three answered, this takes the last two and moves the mark to
    // five. Prompts that arrive later are left for the next call.
    const QList<DeleteRequest> open = prompts.mid(answered);
    answered = prompts.size();
    if (open.isEmpty())
        return open;
    // The engine is held while the answers queue up, as when the page sends
    // an "All" in one go.
    QSemaphore hold;
    QMetaObject::invokeMethod(
        engineObject, [&hold] { hold.acquire(); }, Qt::QueuedConnection);
    // r is a copy, so the returned list keeps the skip values the engine sent.
    for (DeleteRequest r : open) {
        r.skip = allow ? 0 : 1;
        QMetaObject::invokeMethod(engineObject, "onAnswerDelete", Qt::QueuedConnection,
                                  Q_ARG(DeleteRequest, r));
    }
    // Must come before the round trips below: they wait for an engine thread that is itself
    // waiting on hold.
    hold.release();
    // The state write is queued behind the answers it follows.
    onEngineThread([] {});
    // The first round trip ends once the answers have run, but work they queued may still stand
    // behind it. This one is posted after that work and so returns after it.
    onEngineThread([] {});
    return open;
}

void EngineFixture::answer(const DeleteRequest &request)
{
    // Leaves the mark in answered where it is: a request taken from prompts is still sent by a
    // later answerPrompts().
    QMetaObject::invokeMethod(engineObject, "onAnswerDelete", Qt::QueuedConnection,
                              Q_ARG(DeleteRequest, request));
    onEngineThread([] {});
}

QMap<QString, QByteArray> EngineFixture::snapshot(const QString &root)
{
    QMap<QString, QByteArray> tree;
    QDirIterator walk(root, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        // Expects root without a final "/": for root "/tmp/x", the path "/tmp/x/docs/a" gives
        // "docs/a".
        const QString rel = path.mid(root.size() + 1);
        // Leaves out the trash folder at the top of the tree; one deeper down, such as
        // "docs/.TRASHBIN", stays in.
        if (rel == QLatin1String(".TRASHBIN") || rel.startsWith(QLatin1String(".TRASHBIN/")))
            continue;
        const QFileInfo info(path);
        tree.insert(rel, info.isDir() ? QByteArray("<dir>") : read(path));
    }
    return tree;
}

QByteArray EngineFixture::read(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives the same result as an empty one, in snapshots too.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QStringList EngineFixture::contentDifferences(const QString &rootA, const QString &rootB)
{
    const auto a = snapshot(rootA);
    const auto b = snapshot(rootB);
    QStringList out;
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        // The default value tells a path that is absent from B from an empty file, whose content
        // would equal a plain empty default.
        if (b.value(it.key(), "<missing>") != it.value())
            out << it.key();
    }
    for (auto it = b.cbegin(); it != b.cend(); ++it) {
        // Paths in both trees were compared above, so this adds just those missing from A and
        // lists none twice.
        if (!a.contains(it.key()))
            out << it.key();
    }
    return out;
}

QStringList EngineFixture::conflictCopies(const QString &root, const QString &stem)
{
    QStringList found;
    const auto tree = snapshot(root);
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        // The mark may stand anywhere in the relative path, so entries inside a folder that is
        // itself a conflict copy are found as well. An empty stem matches every path.
        if (it.key().startsWith(stem) && it.key().contains(QLatin1String("(conflicted copy of ")))
            found << it.key();
    }
    return found;
}

bool EngineFixture::detailContains(const QString &text) const
{
    for (const QString &d : details) {
        if (d.contains(text))
            return true;
    }
    return false;
}

bool EngineFixture::noticeContains(const QString &text) const
{
    for (const auto &n : notices) {
        if (n.first == 1 && n.second.contains(text))
            return true;
    }
    return false;
}

QStringList EngineFixture::differences() const
{
    const QMap<QString, QByteArray> a = snapshot(source.root());
    const QMap<QString, QByteArray> b = snapshot(destination.root());
    QStringList out;
    QSet<QString> keys;
    for (auto it = a.cbegin(); it != a.cend(); ++it)
        keys.insert(it.key());
    for (auto it = b.cbegin(); it != b.cend(); ++it)
        keys.insert(it.key());
    for (const QString &key : qAsConst(keys)) {
        // The contains() checks are needed because value() gives an empty array for a missing
        // path, the same as for an empty file.
        if (!a.contains(key) || !b.contains(key) || a.value(key) != b.value(key)) {
            out.append(key);
            continue;
        }
        const QFileInfo sa(source.path(key)), sb(destination.path(key));
        // Compared in whole seconds: 10.2 and 10.9 count as equal, 10.9 and 11.1 do not. Folder
        // times are left out.
        if (!sa.isDir() && sa.lastModified().toSecsSinceEpoch() != sb.lastModified().toSecsSinceEpoch())
            out.append(key + QLatin1String(" (time)"));
    }
    // A QSet has no fixed order; sorting gives a stable list.
    out.sort();
    return out;
}

bool EngineFixture::setImmutable(const QString &folder, bool on)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // Changes one bit of the flags just read, so the folder's other attributes are written
        // back as they were.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    // Recorded after the flag was really set, and once per folder, however often it is set.
    if (ok && on && !immutableFolders.contains(folder))
        immutableFolders.append(folder);
    if (ok && !on)
        immutableFolders.removeAll(folder);
    return ok;
}
