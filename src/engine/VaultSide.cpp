#include "engine/VaultSide.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/RecordedVersion.h"
#include "core/TempNames.h"
#include "platform/Processors.h"
#include "remote/vault/VaultFileUtils.h"
#include "remote/vault/VaultFolderWrapper.h"
#include "vault/VaultAPI.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdlib>

namespace {

// Files above this size are looked at before they are copied too, so a target
// that changed since the scan does not cost the whole copy first.
constexpr qint64 LookBeforeCopyingAbove = 1024 * 1024;

// A vault that would not open is tried again every this many heartbeats.
const int ReopenHeartbeats = 10;
// The index is saved once this many changes gathered (a new file makes
// about four; later saves of the same vault wait for as many changes as the
// ones before took) or the oldest unsaved change is this old, and always
// before the job's state is written. Saving after every change rewrote a
// folder's whole index per file. A kill loses only what the next pass
// copies again: the journal's records of copies the saved index does not
// name are dropped, and the sweep removes their data files.
const int ChangesPerSave = 2000;
const int SecondsPerSave = 30;

DestinationSide::Traits vaultTraits()
{
    DestinationSide::Traits t;
    t.label = "COFFREX";
    t.remoteProposals = true;
    // The vault looks names up without regard to case.
    t.ignoresCase = true;
    t.changes = DestinationSide::ChangeWatch::FullPassNowAndThen;
    return t;
}

QString lastSegment(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

VaultSide::VaultSide(const SyncEntry &entry)
    : DestinationSide(entry, vaultTraits()), rootText(withSlash(entry.destinationPath))
{
}

VaultSide::~VaultSide()
{
    closeVault();
}

QString VaultSide::shown(const QString &relPath) const
{
    return VaultFileUtils::vaultPathOf(relPath);
}

void VaultSide::open()
{
    openVault();
}

bool VaultSide::openVault()
{
    const QString password = job.destinationOption(DestinationOption::Password).toString();
    LOG_DEBUG << "Open Coffrex at" << job.destinationPath;
    VaultHandle opened = nullptr;
    // Opened for writing: what a crash left (temporary index files, data
    // files no index names) goes first.
    const int result = vapiOpenVaultForWriting(&opened, job.destinationPath.toUtf8().constData(),
                                               password.toUtf8().constData());
    passwordRefused = result == Coffrex::XEL_WRONG_KEY;
    inUse = result == Coffrex::XEL_VAULT_IN_USE;
    lockUnusable = result == Coffrex::XEL_LOCK_UNUSABLE;
    if (result == 0 && opened) {
        auto *database = new VaultFolderWrapper(opened);
        database->readRevisions(revisionsFile());
        setUpDatabase(*database, job.destinationPath, job);
        // The database, the file operations and the handle are replaced
        // together. The job's state is the database's baseline, as on every
        // other side, so changes made in the vault while the program was
        // closed are seen as changes.
        VaultHandle oldHandle = handle;
        install(database, true);
        utils = std::make_unique<VaultFileUtils>(opened);
        utils->setSavePolicy(ChangesPerSave, SecondsPerSave);
        utils->setCopiesDeferSaves(true);
        handle = opened;
        if (oldHandle)
            vapiCloseVault(oldHandle);
        rootText = QStringLiteral("/");
        LOG_DEBUG << "Open Coffrex on location " << rootText << " succesful";
        emit detail(tr("Open Coffrex successful"));
        return true;
    }
    LOG_ERROR << "Open Coffrex on location " << rootText << "failled" << result;
    emit detail(QStringLiteral("Open Coffrex on location %1 failled").arg(rootText));
    closeVault();
    emit wantsFullPass();
    return false;
}

void VaultSide::closeVault()
{
    if (!handle)
        return;
    if (vapiNeedsSaving(handle)) {
        const int saved = vapiSaveVaultIndex(handle);
        if (saved != 0)
            LOG_ERROR << "could not save the vault index" << job.destinationPath << saved;
    }
    const int closed = vapiCloseVault(handle);
    if (closed != 0)
        LOG_ERROR << "could not close the vault" << job.destinationPath << closed;
    handle = nullptr;
}

void VaultSide::close()
{
    closeVault();
}

void VaultSide::applySettings(const SyncEntry &old, const SyncEntry &entry)
{
    job = entry;
    rootText = withSlash(entry.destinationPath);
    // A vault of other settings is closed first; the open one stays.
    if (!handle || old.destinationPath != entry.destinationPath ||
        old.destinationOption(DestinationOption::Password) !=
            entry.destinationOption(DestinationOption::Password)) {
        closeVault();
        openVault();
        return;
    }
    setUpDatabase(*database(), entry.destinationPath, entry);
    rootText = QStringLiteral("/");
}

bool VaultSide::available(bool fromHeartbeat, const Folder &baseline, QString *why)
{
    const QString folder = job.destinationPath;
    if (!PathGuard::isUsableRoot(folder) || !QFileInfo(folder).isDir()) {
        if (handle) {
            LOG_INFO << "vault folder" << folder << "disappeared, closing the vault";
            closeVault();
        }
        *why = tr("The vault folder %1 is not available.").arg(folder);
        return false;
    }
    if (handle && !vapiHoldsItsFolder(handle)) {
        // The vault moved away and another folder took its path: what the
        // job holds is no longer what stands there, and is not written.
        LOG_WARNING << "the vault folder" << folder << "is no longer the vault the job opened";
        closeVault();
        reopenCountdown = 0;
        emit wantsFullPass();
    }
    if (!handle) {
        // A refused password is tried again only when the user asks for a
        // pass or gives the job other settings.
        if (fromHeartbeat && (passwordRefused || reopenCountdown > 0)) {
            if (!passwordRefused)
                --reopenCountdown;
            *why = notOpenedWhy(folder);
            return false;
        }
        reopenCountdown = ReopenHeartbeats;
        if (!openVault()) {
            *why = notOpenedWhy(folder);
            return false;
        }
    }
    if (vapiNeedsSaving(handle)) {
        const int saved = vapiSaveVaultIndex(handle);
        if (saved != 0)
            LOG_ERROR << "could not save the vault index" << folder << saved;
    }
    // A vault that lists nothing while the job's last state holds entries is
    // not taken for one whose files were all deleted.
    if (!baseline.files.isEmpty() || !baseline.folders.isEmpty()) {
        const Answer empty = listsEmpty();
        if (empty != Answer::No) {
            *why = empty == Answer::Yes
                       ? tr("The vault at %1 is empty although it held synchronised files.").arg(folder)
                       : tr("The vault at %1 cannot be read.").arg(folder);
            return false;
        }
    }
    return true;
}

QString VaultSide::notOpenedWhy(const QString &folder) const
{
    if (inUse)
        return tr("The vault at %1 is in use by another program.").arg(folder);
    if (lockUnusable)
        return tr("The vault at %1 cannot be written: its lock file (%2) is not a plain file.")
            .arg(folder, QStringLiteral("lock"));
    return passwordRefused ? tr("The vault at %1 does not open with the job's password.").arg(folder)
                           : tr("The vault at %1 could not be opened.").arg(folder);
}

VaultFolderWrapper *VaultSide::wrapper() const
{
    return qobject_cast<VaultFolderWrapper *>(database());
}

// Said by the pass that found them, for as long as the vault keeps them marked.
QString VaultSide::scanNote() const
{
    const VaultFolderWrapper *tree = wrapper();
    if (!handle || !tree)
        return QString();
    if (!tree->readWhole())
        return tr("The vault at %1 cannot be read.").arg(job.destinationPath);
    QStringList lines;
    const QStringList lost = tree->lostFolders();
    if (!lost.isEmpty())
        lines << tr("The list of contents of these vault folders was missing, so they read as empty: %1. "
                    "The job copies its files there again.")
                     .arg(lost.join(QStringLiteral(", ")));
    const QStringList cut = tree->shortFiles();
    if (!cut.isEmpty())
        lines
            << tr("These files of the vault lost bytes on the disk (their data file was cut short or "
                  "removed), "
                  "so they are taken for what is left of them: %1. The job copies them again from the source "
                  "where it holds them.")
                   .arg(cut.join(QStringLiteral(", ")));
    QStringList unread;
    for (const QString &folder : tree->unreadFolders)
        unread << VaultFileUtils::vaultPathOf(folder);
    if (!unread.isEmpty())
        lines
            << tr("These folders of the vault could not be read; what lies below them is left as it was: %1")
                   .arg(unread.join(QStringLiteral(", ")));
    return lines.join(QLatin1Char('\n'));
}

// A completed pass put back into each lost folder what the source holds for
// it (a copy that failed is tried again as a new file): the vault may drop
// the marks.
void VaultSide::rememberIdentity()
{
    const VaultFolderWrapper *tree = wrapper();
    if (!handle || !tree || tree->lostFolders().isEmpty())
        return;
    for (const QString &folder : tree->lostFolders())
        vapiFolderRefilled(handle, folder.toUtf8().constData());
    if (utils)
        utils->saveNow();
}

QString VaultSide::revisionsFile() const
{
    // Beside the engine's state file of the job.
    const QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return dataFolder + QLatin1Char('/') + job.id.toString() + QLatin1String(".sync.revisions");
}

bool VaultSide::commitChanges()
{
    if (VaultFolderWrapper *tree = wrapper()) {
        QString error;
        if (!tree->writeRevisions(revisionsFile(), &error)) {
            // An older file would name revisions the tables no longer hold;
            // with none the scans go by times and sizes.
            LOG_WARNING << "the revisions could not be kept:" << error;
            QFile::remove(revisionsFile());
        }
    }
    return saveIndex();
}

bool VaultSide::saveIndex()
{
    if (!handle || !vapiNeedsSaving(handle))
        return true;
    lastSaveResult = vapiSaveVaultIndex(handle);
    if (lastSaveResult != 0)
        LOG_ERROR << "could not save the vault index" << job.destinationPath << lastSaveResult;
    return lastSaveResult == 0;
}

QString VaultSide::commitError() const
{
    if (lastSaveResult == Coffrex::XEL_VAULT_IN_USE)
        return tr("The vault at %1 is in use by another program; its changes were not saved and are not "
                  "counted as done.")
            .arg(job.destinationPath);
    return tr("The changes in the vault at %1 could not be saved (is its disk full?); they are not counted "
              "as done and are tried again at the next sync.")
        .arg(job.destinationPath);
}

bool VaultSide::scannedWhole() const
{
    const VaultFolderWrapper *tree = wrapper();
    return handle && tree && tree->initialised && tree->readWhole();
}

DestinationSide::Answer VaultSide::listsEmpty()
{
    if (!handle)
        return Answer::CannotTell;
    VaultEntryInfo *entries = nullptr;
    unsigned int count = 0;
    const int listed = vapiGetDirectoryList(handle, "/", &entries, &count);
    std::free(entries);
    if (listed != 0)
        return Answer::CannotTell;
    return count == 0 ? Answer::Yes : Answer::No;
}

DestinationSide::Look VaultSide::lookUp(const QString &relPath)
{
    Look look;
    VaultEntryInfo info;
    look.presence = handle ? VaultFileUtils::lookUp(handle, VaultFileUtils::vaultPathOf(relPath), &info)
                           : Presence::CannotTell;
    // What a lost folder held is not known.
    if (look.presence == Presence::Absent && wrapper() && wrapper()->inLostFolder(relPath))
        look.presence = Presence::CannotTell;
    if (look.presence == Presence::Present) {
        look.isDir = info.isFolder;
        look.size = info.size;
        look.modified = VaultFileUtils::entryTime(info);
    }
    return look;
}

bool VaultSide::makeFolder(const QString &relPath)
{
    if (!utils)
        return false;
    utils->mkDir(VaultFileUtils::vaultPathOf(relPath));
    const Look look = lookUp(relPath);
    return look.presence == Presence::Present && look.isDir;
}

bool VaultSide::conflictRename(const QString &relPath, QString *conflict, const NameTaken &takenElsewhere,
                               QString *why)
{
    if (!utils)
        return false;
    // Names already taken here or on the other side are passed over; a
    // name the vault cannot tell free ends the attempt.
    *conflict = FileUtils::freeConflictName(relPath, [&](const QString &candidate) {
        return nameUse(lookUp(candidate), candidate, takenElsewhere, why);
    });
    if (conflict->isEmpty())
        return false;
    return utils->rename(VaultFileUtils::vaultPathOf(relPath), lastSegment(*conflict));
}

FileUtils::CopyResult VaultSide::upload(Transfer &t)
{
    if (!utils)
        return FileUtils::CopyOpenError;
    // An edit made there since the scan is not the version the comparison
    // decided to replace: the copy fails and the next pass sees the conflict.
    // The replace looks in the same locked step as it puts the item in
    // place (another job of this program may write the vault while the
    // bytes go in); a large file is looked at first too, so that a target
    // that changed does not cost the whole copy. A folder whose index was
    // lost names no item any more, so a copy into it replaces nothing: that
    // is how the folder is filled again.
    const bool refill =
        wrapper() && wrapper()->inLostFolder(t.relPath) &&
        VaultFileUtils::lookUp(handle, VaultFileUtils::vaultPathOf(t.relPath), nullptr) == Presence::Absent;
    // The size the scan saw, where the pass gives it, spares a look.
    const qint64 size = t.expected.isValid() ? t.expected.size : QFileInfo(t.localPath).size();
    if (!refill && size > LookBeforeCopyingAbove && !targetIsAsScanned(t.relPath, &t.error))
        return FileUtils::CopyOpenError;
    VaultFileUtils::Replaces replaces;
    replaces.rule = VaultFileUtils::Replaces::Nothing;
    const RecordedVersion recorded = recordedVersion(database(), t.relPath, true);
    QString vaultPath = VaultFileUtils::vaultPathOf(t.relPath);
    if (!refill && recorded.present) {
        replaces.rule = VaultFileUtils::Replaces::Version;
        replaces.size = recorded.size;
        replaces.modified = QDateTime::fromSecsSinceEpoch(recorded.second, Qt::UTC);
        // The vault takes names of one fold for one: the recorded file may
        // stand under another case (the vault's other program renamed it so,
        // and a one-way job keeps that name). The copy replaces it under
        // the name it has, never putting the source's case back over it.
        VaultEntryInfo standing;
        if (VaultFileUtils::lookUp(handle, vaultPath, &standing) == Presence::Present) {
            const int slash = vaultPath.lastIndexOf(QLatin1Char('/'));
            const QString leaf = vaultPath.mid(slash + 1);
            const QString name = VaultFileUtils::entryName(standing);
            if (name != leaf && name.size() == leaf.size() && name.compare(leaf, Qt::CaseInsensitive) == 0)
                vaultPath = vaultPath.left(slash + 1) + name;
        }
    }
    VaultFileUtils::Written written;
    const FileUtils::CopyResult result =
        utils->copyToVault(t.localPath, vaultPath, t.abort, replaces, &t.error, &written);
    if (result == FileUtils::CopyDone && written.modified.isValid()) {
        t.written.presence = Presence::Present;
        t.written.size = written.size;
        t.written.modified = written.modified;
    }
    return result;
}

int VaultSide::copyWorkers(bool) const
{
    // A small file costs mostly the creation of its data file in the
    // kernel, which several copies in flight overlap; the data files are
    // spread over many folders, so the creations seldom wait for each other.
    // As on a local side, a copy waits in the kernel for much of its time:
    // four workers a processor the process may use, at least four.
    return qBound(4, 4 * Processors::usable(), 8);
}

void VaultSide::recordFile(const QString &relPath, int state, const Look *written)
{
    VaultFolderWrapper *tree = wrapper();
    if (tree && written && written->presence == Presence::Present && !written->isDir &&
        written->modified.isValid())
        tree->recordWrite(relPath, written->size, written->modified, state);
    else
        DestinationSide::recordFile(relPath, state, written);
    // The copies leave their saves here: the engine records a batch once
    // every copy of it has ended. A save that fails is tried again by the
    // next one, and the save before the state is written reports it.
    if (utils)
        utils->saveIfDue();
}

FileUtils::CopyResult VaultSide::download(Transfer &t)
{
    if (!utils)
        return FileUtils::CopySourceError;
    return utils->copyFromVault(VaultFileUtils::vaultPathOf(t.relPath), t.localPath, t.abort);
}

DestinationSide::PathCheck VaultSide::checkPath(const QString &relPath) const
{
    if (!PathGuard::isSafeRelativePath(relPath))
        return PathCheck::Outside;
    return handle && utils ? PathCheck::Inside : PathCheck::CannotTell;
}

// Every file below the vault folder is still what the table recorded.
DestinationSide::Answer VaultSide::folderMatchesRecord(const QString &relFolder)
{
    const VaultFolderWrapper *tree = wrapper();
    if (!tree || tree->inLostFolder(relFolder))
        return Answer::CannotTell;
    for (const QString &lost : tree->lostFolders()) {
        if (lost.startsWith(VaultFileUtils::vaultPathOf(relFolder) + QLatin1Char('/')))
            return Answer::CannotTell;
    }
    const FileEntryList &files = database()->files;
    QStringList pending{relFolder};
    while (!pending.isEmpty()) {
        const QString folder = pending.takeLast();
        VaultEntryInfo *entries = nullptr;
        unsigned int count = 0;
        if (vapiGetDirectoryList(handle, VaultFileUtils::vaultPathOf(folder).toUtf8().constData(), &entries,
                                 &count) != 0) {
            std::free(entries);
            return Answer::CannotTell;
        }
        bool ok = true;
        for (unsigned int i = 0; i < count && ok; ++i) {
            const QString name = VaultFileUtils::entryName(entries[i]);
            if (name.isEmpty() || isTemporaryCopyName(name))
                continue;
            const QString key = folder + QLatin1Char('/') + name;
            if (entries[i].isFolder)
                pending.append(key);
            else
                ok = matchesRecord(files, key, entries[i].size, VaultFileUtils::entryTime(entries[i]), true);
        }
        std::free(entries);
        if (!ok)
            return Answer::No;
    }
    return Answer::Yes;
}

// The vault takes names that differ only in case for one, so the item
// renamed is the one found under the old name, and a folder goes with what
// it holds; a folder whose index cannot be read is renamed by no one.
bool VaultSide::renameCase(const QString &from, const QString &to, bool isFolder)
{
    if (!utils)
        return false;
    VaultEntryInfo info;
    const QString vaultPath = VaultFileUtils::vaultPathOf(from);
    if (VaultFileUtils::lookUp(handle, vaultPath, &info) != Presence::Present ||
        bool(info.isFolder) != isFolder || VaultFileUtils::entryName(info) != lastSegment(from))
        return false;
    return utils->rename(vaultPath, lastSegment(to));
}

DestinationSide::Answer VaultSide::sameContents(const QString &relPath, const QString &localPath)
{
    if (!utils)
        return Answer::CannotTell;
    switch (utils->sameContents(VaultFileUtils::vaultPathOf(relPath), localPath)) {
    case Presence::Present:
        return Answer::Yes;
    case Presence::Absent:
        return Answer::No;
    case Presence::CannotTell:
        break;
    }
    return Answer::CannotTell;
}

// The look at what stands and the removal are one step of the library:
// another job on the same vault (in this process) may write below the item
// between two calls, and that file would go unseen with it.
DestinationSide::Removal VaultSide::removeIfSynced(const QString &relPath, bool isFolder)
{
    const Look look = lookUp(relPath);
    if (look.presence == Presence::CannotTell)
        return Removal::CannotTell;
    if (look.presence == Presence::Absent)
        return Removal::Removed;
    if (look.isDir != isFolder)
        return Removal::WrongKind;
    const Folder *records = database();
    const VaultFolderWrapper *tree = wrapper();
    if (!records || !utils)
        return Removal::CannotTell;
    const QString vaultPath = VaultFileUtils::vaultPathOf(relPath);
    if (isFolder) {
        if (!tree || tree->inLostFolder(relPath))
            return Removal::CannotTell;
        for (const QString &lost : tree->lostFolders())
            if (lost.startsWith(vaultPath + QLatin1Char('/')))
                return Removal::CannotTell;
    }
    const FileEntryList &files = records->files;
    const auto synced = [&](const QString &filePath, const VaultEntryInfo &entry) {
        // An unfinished copy below a folder is no file of the job's.
        const QString name = VaultFileUtils::entryName(entry);
        if (isFolder && (name.isEmpty() || isTemporaryCopyName(name)))
            return true;
        return matchesRecord(files, filePath.mid(1), entry.size, VaultFileUtils::entryTime(entry), true);
    };
    switch (utils->removeIf(vaultPath, synced)) {
    case VaultFileUtils::Removal::Removed:
    case VaultFileUtils::Removal::Absent:
        return Removal::Removed;
    case VaultFileUtils::Removal::Refused:
        return Removal::Unsynced;
    case VaultFileUtils::Removal::Failed:
        break;
    }
    qWarning() << "ERROR:" << vaultPath << "was not removed";
    return Removal::Failed;
}

bool VaultSide::remove(const QString &relPath, bool)
{
    const QString vaultPath = VaultFileUtils::vaultPathOf(relPath);
    if (utils->removePath(vaultPath))
        return true;
    qWarning() << "ERROR:" << vaultPath << "was not removed";
    return false;
}
