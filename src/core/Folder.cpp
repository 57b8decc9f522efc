#include "core/Folder.h"

#include "core/CoreTestKnobs.h"
#include "core/FolderChanges.h"

#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/RecordedVersion.h"
#include "core/TempNames.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

Folder::Folder(QObject *parent) : QObject(parent) {}

namespace {

// Whether the look at path fails other than as not there (EIO, ESTALE): the
// entry may well stand, and its record stays as it was.
bool lookFails(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0)
        return false;
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
        return false;
    LOG_WARNING << "could not look at" << path << "error=" << QString::fromLocal8Bit(strerror(errno))
                << "- its record stays as it was";
    return true;
}

} // namespace

Folder::~Folder() = default;

void Folder::setup(const QString &root, const QSet<QString> &includeList, const QSet<QString> &excludeList,
                   const QSet<QString> &excludePatterns)
{
    this->includeList = includeList;
    this->excludeList = excludeList;
    this->excludePatterns = excludePatterns;
    initialised = false;
    // QDir would turn an empty or relative root into the working folder; such
    // a side is not available instead.
    if (!PathGuard::isUsableRoot(root)) {
        LOG_WARNING << "root not available:" << root;
        this->root.clear();
        rootLength = 0;
        return;
    }
    this->root = QDir(root).absolutePath();
    if (!this->root.endsWith(QLatin1Char('/')))
        this->root += QLatin1Char('/');
    rootLength = this->root.size();
}

void Folder::updateFile(const QString &relPath, int state)
{
    const QFileInfo info(root + relPath);
    if (!root.isEmpty() && info.exists()) {
        // With the nanoseconds where the tree keeps them: a record of the
        // second alone would match a rewrite within that second to the same
        // size (a file just received, say), and the next scan would miss it.
        qint32 nsec = -1;
        struct stat st;
        if (subSecondTimes && ::stat(QFile::encodeName(root + relPath).constData(), &st) == 0 &&
            st.st_mtim.tv_sec == info.lastModified().toSecsSinceEpoch())
            nsec = qint32(st.st_mtim.tv_nsec);
        files.insert(relPath, FileEntry(relPath, info.lastModified().toUTC(), info.size(), state, nsec));
        writeStateIfPersistent(info.lastModified());
    } else if (root.isEmpty() || !lookFails(root + relPath)) {
        files.remove(relPath);
        persistOwnWrite();
    }
}

void Folder::recordWritten(const QString &relPath, const QDateTime &modified, qint64 size, int state,
                           qint32 nsec)
{
    files.insert(relPath, FileEntry(relPath, modified.toUTC(), size, state, subSecondTimes ? nsec : -1));
    writeStateIfPersistent(modified);
}

void Folder::updateFolder(const QString &relPath, int state)
{
    const QFileInfo info(root + relPath);
    if (!root.isEmpty() && info.exists())
        folders.insert(relPath, FolderEntry(relPath, info.lastModified().toUTC(), state));
    else if (root.isEmpty() || !lookFails(root + relPath))
        folders.remove(relPath);
    // Folders are never modified, and what is gone has nothing to look at.
    persistOwnWrite();
}

void Folder::removeFile(const QString &relPath)
{
    files.remove(relPath);
    persistOwnWrite();
}

void Folder::removeFolder(const QString &relPath)
{
    folders.remove(relPath);
    persistOwnWrite();
}

namespace {

// Whole seconds since 1970 of a valid time; -1 otherwise, which no set holds.
qint64 secondOf(const QDateTime &time)
{
    return time.isValid() ? time.toSecsSinceEpoch() : -1;
}

} // namespace

qint64 Folder::currentSecond()
{
    qint64 (*clock)() = coreTestKnobs().clock.load();
    return clock ? clock() : QDateTime::currentSecsSinceEpoch();
}

void SecondsSeen::add(qint64 first, qint64 last)
{
    if (first > last || first < 0)
        return;
    // In order, then merged where two touch or overlap.
    int at = 0;
    while (at < spans.size() && spans.at(at).first < first)
        ++at;
    spans.insert(at, qMakePair(first, last));
    QVector<QPair<qint64, qint64>> merged;
    merged.reserve(spans.size());
    for (const auto &span : qAsConst(spans)) {
        if (!merged.isEmpty() && span.first <= merged.last().second + 1)
            merged.last().second = qMax(merged.last().second, span.second);
        else
            merged.append(span);
    }
    spans = merged;
    while (spans.size() > MaxRanges) {
        int closest = 0;
        for (int i = 1; i + 1 < spans.size(); ++i) {
            if (spans.at(i + 1).first - spans.at(i).second <
                spans.at(closest + 1).first - spans.at(closest).second)
                closest = i;
        }
        spans[closest].second = spans.at(closest + 1).second;
        spans.remove(closest + 1);
    }
}

bool SecondsSeen::contains(qint64 second) const
{
    for (const auto &span : spans) {
        if (second < span.first)
            return false;
        if (second <= span.second)
            return true;
    }
    return false;
}

WholeSecondScan::WholeSecondScan(Folder &database, Stamps stamps)
    : database(&database), before(database.unsettledSeconds), started(Folder::currentSecond()), stamps(stamps)
{
}

bool WholeSecondScan::unsettled(qint64 second) const
{
    if (second < 0)
        return false;
    const bool roundedDown = stamps == Stamps::RoundedDown || database->secondsStep > 1;
    return before.contains(second) || (roundedDown && before.contains(second + 1));
}

void WholeSecondScan::file(FileEntryList &files, bool firstScan, const QString &key, const QDateTime &time,
                           qint64 size, Revision revision) const
{
    auto it = files.find(key);
    if (firstScan || it == files.end()) {
        files.insert(key, FileEntry(key, time, size, firstScan ? Unchanged : New));
        return;
    }
    // A record taken from the other side's time is compared as this side
    // keeps it; a match takes this side's own time, which its later looks
    // compare with.
    const int step = database->secondsStep;
    const bool asKept = step > 1 && it->modified.isValid() && time.isValid() &&
                        keptSecond(it->modified, step) == keptSecond(time, step);
    bool changed = it->size != size || (!asKept && it->modified.toTime_t() != time.toTime_t());
    if (!changed && asKept && it->modified.toTime_t() != time.toTime_t()) {
        it->modified = time;
        it->nsec = -1;
    }
    if (!changed) {
        // A file the side itself wrote, as recorded, is settled in any second:
        // the pass's own copies land in the second of its look, and counting
        // them as edits would carry them back over the other side.
        if (revision == Revision::Unknown)
            changed = !it->ownWrite && unsettled(secondOf(time));
        else
            changed = revision == Revision::Changed;
    }
    if (!changed) {
        it->state = Unchanged;
        return;
    }
    it->modified = time;
    it->size = size;
    it->nsec = -1;
    it->ownWrite = false;
    it->state = Modified;
}

void WholeSecondScan::folder(FolderEntryList &folders, bool firstScan, const QString &key,
                             const QDateTime &time) const
{
    auto it = folders.find(key);
    if (firstScan || it == folders.end())
        folders.insert(key, FolderEntry(key, time, firstScan ? Unchanged : New));
    else
        it->state = Unchanged;
}

void WholeSecondScan::commit()
{
    // Only a file the scan found stamped in a second it spent on the side
    // can be rewritten after the look and keep its time; any other rewrite
    // carries a later second. So the seconds kept are those of such files,
    // and the pass's own copies into the side, made after the scan, put
    // none there.
    const qint64 last = qMax(started, Folder::currentSecond());
    const bool roundedDown = stamps == Stamps::RoundedDown || database->secondsStep > 1;
    SecondsSeen seen;
    for (auto it = database->files.cbegin(); it != database->files.cend(); ++it) {
        if (it->state == Deleted)
            continue;
        const qint64 second = secondOf(it->modified);
        if (second >= started && second <= last)
            seen.add(second);
        if (roundedDown && second + 1 >= started && second + 1 <= last)
            seen.add(second + 1);
    }
    database->unsettledSeconds = seen;
}

void Folder::writeStateIfPersistent()
{
    if (!subSecondTimes)
        unsettledSeconds.add(currentSecond());
    persistOwnWrite();
}

void Folder::writeStateIfPersistent(const QDateTime &lookedAtStamp)
{
    const qint64 now = currentSecond();
    const qint64 second = secondOf(lookedAtStamp);
    if (!subSecondTimes && (second == now || second + 1 == now))
        unsettledSeconds.add(now);
    persistOwnWrite();
}

void Folder::persistOwnWrite()
{
    if (!persistent)
        return;

    LOG_DEBUG << "writing db";
    writeState(statePath);
}

namespace {

const char *stateText(int state)
{
    switch (state) {
    case New:
        return "is new";
    case Deleted:
        return "is deleted";
    case Modified:
        return "is modified";
    default:
        return "";
    }
}

} // namespace

void Folder::logMarkedEntries(const char *fileLabel, const char *folderLabel) const
{
    LogLineBudget markedLines{"marked entry"};
    for (const FileEntry &e : qAsConst(files)) {
        if (e.state != Unchanged && markedLines.take())
            LOG_DEBUG << fileLabel << root << e.relPath << stateText(e.state) << e.state;
    }
    for (const FolderEntry &e : qAsConst(folders)) {
        if (e.state != Unchanged && markedLines.take())
            LOG_DEBUG << folderLabel << root << e.relPath << stateText(e.state) << e.state;
    }
}

void Folder::reportChanges()
{
    const FileEntryList changedFiles = takeChanges(files);
    const FolderEntryList changedFolders = takeChanges(folders);
    if (changedFiles.isEmpty() && changedFolders.isEmpty())
        return;
    emit folderChanged(changedFiles, changedFolders);
    writeStateIfPersistent();
}

void Folder::update()
{
    update(false);
}

const QVector<Folder::Pattern> &Folder::compiledPatterns() const
{
    // Comparing with the kept copy costs nothing while both share one hash;
    // an equal set given anew is shared again so the next test is cheap too.
    if (patternsCompiled && patternSource == excludePatterns) {
        patternSource = excludePatterns;
        return patterns;
    }
    patternSource = excludePatterns;
    patterns.clear();
    patterns.reserve(patternSource.size());
    for (const QString &text : qAsConst(patternSource)) {
        Pattern p{text, QString(), Pattern::Exact};
        const int stars = text.count(QLatin1Char('*'));
        if (stars == 1) {
            const int at = text.indexOf(QLatin1Char('*'));
            if (at == 0) {
                p.kind = Pattern::Suffix;
                p.part = text.mid(1);
            } else if (at == text.size() - 1) {
                p.kind = Pattern::Prefix;
                p.part = text.left(at);
            }
        } else if (stars > 1) {
            // Only this pattern is skipped; the others still apply.
            LOG_ERROR << "Error on pattern matching" << text;
            p.kind = Pattern::Invalid;
        }
        patterns.append(p);
    }
    patternsCompiled = true;
    return patterns;
}

bool Folder::isExcludedByPattern(const QString &name) const
{
    return isExcludedByPattern(compiledPatterns(), QStringView(name));
}

bool Folder::isExcludedByPattern(const QVector<Pattern> &patterns, QStringView name)
{
    // Both reserved names begin with a dot; the test makes a string only
    // for such names.
    if (name.startsWith(QLatin1Char('.')) && isReservedEntryName(name.toString()))
        return true;
    for (const Pattern &p : patterns) {
        if (QStringView(p.text).compare(name, Qt::CaseInsensitive) == 0) {
            LOG_DEBUG << "file" << name << "skipped by pattern match" << p.text;
            return true;
        }
        if (p.kind == Pattern::Suffix && name.endsWith(p.part, Qt::CaseInsensitive))
            return true;
        if (p.kind == Pattern::Prefix && name.startsWith(p.part, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool Folder::makeOwnerOnlyFolder(const QString &path)
{
    if (path.isEmpty() || !QDir().mkpath(path))
        return false;
    return QFile::setPermissions(path,
                                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}
