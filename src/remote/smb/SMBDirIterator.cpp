/*
 * Builds the whole entry list in the constructor, so that hasNext and next later only step through
 * memory. A recursive scan works off a queue of folder paths, using the directory's listPath for
 * each, and joins the lists at the end.
 */
#include "remote/smb/SMBDirIterator.h"

#include "remote/smb/SMBDirectory.h"

#include <QMap>

SMBDirIterator::SMBDirIterator(SMBDirectory *directory, int filter, bool recursive)
{
    if (!directory->exists()) {
        complete = false;
        return;
    }
    if (!recursive) {
        complete = directory->listPath(directory->relativePath(), filter, &entries);
        return;
    }
    // Folders by relative path; per folder its files, then its sub-folders.
    QMap<QString, QList<SMBEntry>> byFolder;
    QStringList pending{directory->relativePath()};
    while (!pending.isEmpty()) {
        const QString folder = pending.takeFirst();
        QList<SMBEntry> listed;
        // Asks for All whatever the filter is: with Files alone the sub-folders would be missing
        // and the walk would stop at the top.
        if (!directory->listPath(folder, SMBDirectory::All, &listed)) {
            complete = false;
            continue;
        }
        QList<SMBEntry> files;
        QList<SMBEntry> folders;
        for (const SMBEntry &entry : qAsConst(listed)) {
            if (entry.type == SMBEntry::Folder) {
                folders.append(entry);
                pending.append(entry.path);
            } else {
                files.append(entry);
            }
        }
        QList<SMBEntry> &slot = byFolder[folder];
        if (filter & SMBDirectory::Files)
            slot += files;
        if (filter & SMBDirectory::Folders)
            slot += folders;
    }
    // QMap runs through its keys in ascending order, and "a" sorts before "a/b".
    for (auto it = byFolder.cbegin(); it != byFolder.cend(); ++it)
        entries += it.value();
}
