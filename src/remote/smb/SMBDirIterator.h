#pragma once
// A cursor over a finished scan of an SMB folder, alone or with all its
// sub-folders. The scan is made at construction over the folder object's own
// session and copied, so the folder object may go once the constructor returns.
// Order: folders by ascending relative path; within one folder its files
// before its sub-folders, each in the server's order. A folder's own entry
// therefore comes before the entries of its contents.

#include "remote/smb/SMBEntry.h"

#include <QList>

class SMBDirectory;

class SMBDirIterator
{
public:
    SMBDirIterator(SMBDirectory *directory, int filter, bool recursive);

    bool hasNext() const { return position < entries.size(); }
    SMBEntry next() { return entries.at(position++); }

    // False when the folder or any folder below it could not be listed: the
    // entries are then only part of the tree and must not be read as all of it.
    bool isComplete() const { return complete; }

private:
    QList<SMBEntry> entries;
    int position = 0;
    bool complete = true;
};
