// The two sides of a job as the automatic reports use them, by destination
// kind: look-ups that can answer "cannot tell", folders, conflict renames and
// whole-file copies that record what they wrote. Also the download into the
// source folder that the SMB, vault and cloud passes share: the new copy is
// complete before an old version goes into the trash.

#include "engine/SyncEngine.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "core/TrashBin.h"
#include "remote/cloud/CloudFactories.h"
#include "remote/cloud/CloudStorageDirectory.h"
#include "remote/cloud/CloudStorageFile.h"
#include "remote/cloud/CloudTransfer.h"
#include "remote/smb/SMBDirectory.h"
#include "remote/smb/SMBFile.h"
#include "remote/vault/VaultFileUtils.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <memory>

namespace {

using DestinationKind::isCloud;

// Without a slash lastIndexOf gives -1, so mid(0) returns the whole path. For "docs/a.txt" the
// slash is at 4 and mid(5) gives "a.txt".
QString lastSegment(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

// The caller supplies the transport as fetch, which writes to the path it is handed and returns a
// FileUtils copy result. This function decides what that path is and swaps the new copy in
// afterwards. The text in error is set here for a refused path or a failed swap; a failing fetch
// has to fill it itself.
int SyncEngine::downloadIntoSource(const QString &relPath, const std::function<int(const QString &)> &fetch,
                                   QString *error)
{
    // An empty join means the guard refused the path, so fetch is not called and nothing is
    // written.
    const QString full = PathGuard::join(sourceRoot, relPath);
    if (full.isEmpty()) {
        *error = QStringLiteral("path refused");
        return FileUtils::CopyOpenError;
    }
    const QFileInfo target(full);
    if (!target.absoluteDir().exists())
        FileUtils::mkPath(target.absolutePath());
    // exists() follows links and is false for a dangling one, so isSymLink() is needed to have
    // such a link kept as a version too.
    const bool keep = syncEntry.keepVersionsOnSource && (target.exists() || target.isSymLink());
    // The temporary name lies in the target's own folder, so the later move stays inside that
    // folder. With versions on and "docs/a.txt" present, fetch writes a temporary name in docs/;
    // with versions off, or no old file, it is given docs/a.txt itself.
    const QString into =
        keep ? target.absolutePath() + QLatin1Char('/') + temporaryCopyName(target.fileName()) : full;
    int result = fetch(into);
    // Without a version to keep, fetch has already written to the final path and its result is the
    // answer. With one, a failed fetch ends here while the old file is still in place.
    if (!keep || result != FileUtils::CopyDone)
        return result;
    // A failed move to the trash is an error only while something still exists at the path. If the
    // old file has vanished meanwhile, there is no version to lose and the new copy may take the
    // name.
    if (!TrashBin::moveToTrash(sourceRoot, TrashFolderName, full, syncEntry.sourceVersions) &&
        QFileInfo::exists(full)) {
        *error = QStringLiteral("could not keep the old version");
        result = FileUtils::CopyWriteError;
    } else if (!FileUtils::move(into, full)) {
        // The old version may have left its place by now, so it is fetched back from folder 1 of
        // the trash; otherwise the path would stay empty after a failed swap.
        FileUtils::move(sourceRoot + TrashFolderName + QLatin1String("/1/") + relPath, full);
        *error = QStringLiteral("could not move the new copy into place");
        result = FileUtils::CopyWriteError;
    }
    // Only the keep case gets this far, so into is the temporary name and not the target; removing
    // it cannot touch the old file.
    if (result != FileUtils::CopyDone)
        FileUtils::remove(into);
    return result;
}

// Answers from the side itself, not from the folder tables. A fresh SideLook has to read as
// Absent, because the branches that find nothing return it unchanged. Unknown must not be taken
// for Absent: conflictRenameOnSide treats it as a taken name, and makeFolderOnSide as a failure.
SyncEngine::SideLook SyncEngine::lookOnSide(bool onDestination, const QString &relPath)
{
    SideLook look;
    const int kind = syncEntry.destinationKind;
    if (onDestination && kind == DestinationKind::SmbShare) {
        // Without a connection nothing can be said about the share, so the answer is Unknown;
        // Absent would claim that the entry is gone.
        if (!smbConnection) {
            look.presence = SideLook::Unknown;
            return look;
        }
        SMBDirectory top(smbConnection, QString(), QString());
        SMBEntry entry;
        switch (top.lookUp(relPath, &entry)) {
        case SMBObject::Absent:
            break;
        case SMBObject::Unknown:
            LOG_INFO << "look-up of" << relPath << "on the share failed:" << top.errorString();
            look.presence = SideLook::Unknown;
            break;
        case SMBObject::Present:
            look.presence = SideLook::Present;
            look.isDir = entry.type == SMBEntry::Folder;
            look.size = entry.size;
            look.modified = entry.modified;
            break;
        }
        return look;
    }
    if (onDestination && kind == DestinationKind::Vault) {
        VaultEntryInfo info;
        // A missing vault handle takes the same way as a failed look-up.
        switch (vaultHandle ? VaultFileUtils::lookUp(vaultHandle, VaultFileUtils::vaultPathOf(relPath), &info)
                            : VaultFileUtils::Unknown) {
        case VaultFileUtils::Absent:
            break;
        case VaultFileUtils::Unknown:
            look.presence = SideLook::Unknown;
            break;
        case VaultFileUtils::Present:
            look.presence = SideLook::Present;
            look.isDir = info.isFolder;
            look.size = info.size;
            look.modified = VaultFileUtils::entryTime(info);
            break;
        }
        return look;
    }
    if (onDestination && isCloud(kind)) {
        if (!cloudConnection) {
            look.presence = SideLook::Unknown;
            return look;
        }
        std::unique_ptr<CloudStorageFile> file(
            createCloudFileForKind(kind, cloudConnection.data(), destinationRoot + relPath));
        // The failure has to be asked for before exists(): a look-up that failed would otherwise
        // fall through and be returned as Absent.
        if (file->lookupFailed()) {
            LOG_INFO << "look-up of" << relPath << "in the cloud failed:" << file->errorString();
            look.presence = SideLook::Unknown;
        } else if (file->exists()) {
            look.presence = SideLook::Present;
            look.isDir = file->isDir();
            look.size = file->size();
            look.modified = file->lastModified();
        }
        return look;
    }
    const QFileInfo info((onDestination ? destinationRoot : sourceRoot) + relPath);
    // A dangling link still occupies its name, so it counts as present although exists() is false.
    if (!info.exists() && !info.isSymLink())
        return look;
    look.presence = SideLook::Present;
    // A link to a folder is reported as a non-folder, while size and time below are those of what
    // the link points to.
    look.isDir = info.isDir() && !info.isSymLink();
    look.size = info.size();
    look.modified = info.lastModified();
    return look;
}

// Success is judged by a new look at the side, not by what the creating call returned. A folder
// that was there before therefore counts as success; a file under that name, or a side that cannot
// answer, gives false.
bool SyncEngine::makeFolderOnSide(bool onDestination, const QString &relPath)
{
    const int kind = syncEntry.destinationKind;
    if (onDestination && kind == DestinationKind::SmbShare) {
        SMBDirectory top(smbConnection, QString(), QString());
        if (!top.mkPath(relPath))
            qWarning() << "ERROR creating dest directory:" << relPath << "reason:" << top.errorString();
    } else if (onDestination && kind == DestinationKind::Vault) {
        vaultFileUtils->mkDir(VaultFileUtils::vaultPathOf(relPath));
    } else if (onDestination && isCloud(kind)) {
        std::unique_ptr<CloudStorageDirectory> top(
            createCloudDirectoryForKind(kind, cloudConnection.data(), QString(), syncEntry.destinationPath));
        if (!top->mkPath(relPath))
            qWarning() << "ERROR creating dest directory:" << relPath << "reason:" << top->errorString();
    } else {
        const QString full = (onDestination ? destinationRoot : sourceRoot) + relPath;
        if (!QFileInfo(full).isDir())
            FileUtils::mkPath(full);
    }
    const SideLook look = lookOnSide(onDestination, relPath);
    return look.presence == SideLook::Present && look.isDir;
}

// Stores the chosen name in conflict even when the rename then fails, so a caller has to go by the
// return value. The name is a path relative to the side's root, like relPath.
bool SyncEngine::conflictRenameOnSide(bool onDestination, const QString &relPath, QString *conflict)
{
    const int kind = syncEntry.destinationKind;
    bool renamed = false;
    if (onDestination && kind == DestinationKind::Vault) {
        *conflict = vaultFileUtils->genConflictName(relPath);
        // The rename takes a bare name, since the file stays in its folder: for a conflict path
        // "docs/x" only "x" is passed. The share and the cloud are called the same way, while the
        // local branch passes two full paths.
        renamed = vaultFileUtils->rename(VaultFileUtils::vaultPathOf(relPath), lastSegment(*conflict));
    } else if (onDestination && (kind == DestinationKind::SmbShare || isCloud(kind))) {
        // Names already taken, and names that cannot be looked up, are passed over.
        *conflict = FileUtils::genConflictName(relPath, [this](const QString &candidate) {
            return lookOnSide(true, candidate).presence != SideLook::Absent;
        });
        if (kind == DestinationKind::SmbShare) {
            renamed = SMBFile(smbConnection, relPath).rename(lastSegment(*conflict));
        } else {
            std::unique_ptr<CloudStorageFile> file(
                createCloudFileForKind(kind, cloudConnection.data(), destinationRoot + relPath));
            renamed = file->rename(lastSegment(*conflict));
        }
    } else {
        const QString root = onDestination ? destinationRoot : sourceRoot;
        *conflict = FileUtils::genConflictName(relPath, root);
        renamed = FileUtils::rename(root + relPath, root + *conflict);
    }
    LOG_DEBUG << "need to mark conflict" << relPath << "into" << *conflict << (renamed ? "" : "- failed");
    return renamed;
}

// Updates the folder table of the side that was written to, so that it matches what now stands
// there.
void SyncEngine::recordOnSide(bool onDestination, const QString &relPath, bool isFolder, int state)
{
    if (!onDestination) {
        if (isFolder)
            sourceFolder.updateFolder(relPath, state);
        else
            sourceFolder.updateFile(relPath, state);
        return;
    }
    // Cloud files are recorded under the path with destinationRoot in front, whereas folders of
    // every kind and the files of other destinations go in by the relative path.
    if (isFolder)
        destinationFolder->updateFolder(relPath, state);
    else if (isCloud(syncEntry.destinationKind))
        destinationFolder->updateFile(destinationRoot + relPath, state);
    else
        destinationFolder->updateFile(relPath, state);
}

// Copies one file in either direction and returns the copy result. Downloads from a share, a vault
// or the cloud go through downloadIntoSource and so share its handling of old versions; a local
// destination uses copyFile both ways.
int SyncEngine::carryFile(const QString &relPath, bool toDestination)
{
    const int kind = syncEntry.destinationKind;
    int result = FileUtils::CopyDone;
    QString error;
    if (kind == DestinationKind::SmbShare) {
        // The upload records the share's file itself.
        if (toDestination)
            return uploadToShare(relPath);
        // This ends in downloadIntoSource as well, with the same error text, and the source entry
        // is recorded at the end of this function.
        result = downloadFromShare(relPath, &error);
    } else if (kind == DestinationKind::Vault) {
        const QString vaultPath = VaultFileUtils::vaultPathOf(relPath);
        if (toDestination) {
            result = vaultFileUtils->copyToVault(sourceRoot + relPath, vaultPath, &abortFlag);
        } else {
            // The lambdas here and in the cloud branch capture locals by reference, which holds
            // because downloadIntoSource calls fetch before it returns and does not store it.
            result = downloadIntoSource(
                relPath,
                [&](const QString &into) {
                    return vaultFileUtils->copyFromVault(vaultPath, into, &abortFlag);
                },
                &error);
        }
    } else if (isCloud(kind)) {
        std::unique_ptr<CloudStorageFile> file(
            createCloudFileForKind(kind, cloudConnection.data(), destinationRoot + relPath));
        if (toDestination) {
            // The time is read before the transfer starts and handed over in UTC, so it does not
            // depend on the local time zone.
            const QDateTime modified = QFileInfo(sourceRoot + relPath).lastModified().toUTC();
            result = CloudTransfer::upload(sourceRoot + relPath, file.get(), modified, 0, &abortFlag);
            if (result == FileUtils::CopySourceError || result == FileUtils::CopyOpenError)
                qWarning() << "Some of the files could not be opened for reading/writing: Source:"
                           << sourceRoot + relPath << " Destination:" << file->errorString();
            qDebug() << "Flushed CloudStorage file:" << file->path() << " : "
                     << (result == FileUtils::CopyDone ? "TRUE" : "FALSE");
        } else {
            result = downloadIntoSource(
                relPath,
                [&](const QString &into) { return CloudTransfer::download(file.get(), into, &abortFlag); },
                &error);
        }
    } else {
        // Starts empty for each file and is dropped afterwards, so nothing copyFile puts there
        // carries over to the next call.
        QString folderSeen;
        result = copyFile(relPath, toDestination, folderSeen);
    }
    // The receiving side is recorded only after a complete copy; a failure leaves its table as it
    // was. The false says that this is a file, and the state takes its declared default.
    if (result == FileUtils::CopyDone)
        recordOnSide(toDestination, relPath, false);
    else
        LOG_WARNING << "copy of" << relPath << (toDestination ? "to the destination" : "to the source")
                    << "failed, result" << result << error;
    return result;
}

// True means "nothing was listed", which covers a missing connection and a failed listing as well
// as an empty folder. A caller cannot conclude from it that the side really holds nothing; false
// does prove that an entry was seen.
bool SyncEngine::sideListsEmpty(bool onDestination)
{
    const int kind = syncEntry.destinationKind;
    if (onDestination && kind == DestinationKind::SmbShare) {
        if (!smbConnection)
            return true;
        SMBDirectory top(smbConnection, QString(), QString());
        bool ok = false;
        const QList<SMBEntry> entries = top.entryList(SMBDirectory::All, &ok);
        if (!ok)
            return true;
        for (const SMBEntry &e : entries) {
            // Temporary copies do not count as content: a share holding nothing but one unfinished
            // transfer is still reported as empty.
            if (!isTemporaryCopyName(e.name))
                return false;
        }
        return true;
    }
    if (onDestination && isCloud(kind)) {
        if (!cloudConnection)
            return true;
        std::unique_ptr<CloudStorageDirectory> top(
            createCloudDirectoryForKind(kind, cloudConnection.data(), QString(), syncEntry.destinationPath));
        const CloudStorageEntryList entries = top->entryList(CloudStorageDirectory::All, false);
        // lastResult() belongs to the listing just made, so it has to be read after entryList.
        return !top->lastResult() || entries.isEmpty();
    }
    return FileUtils::listsEmpty(onDestination ? destinationRoot : sourceRoot);
}
