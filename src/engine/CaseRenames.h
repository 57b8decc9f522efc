#pragma once
// Renames that change only the case of a name, carried to a side that takes
// such names for one (a share with Samba's default, a Dropbox account, a
// vault). After "Report.txt" became "report.txt" on the source, the side
// still shows "Report.txt": the two names would otherwise clash and be left
// out for ever, although the side holds only the one file.
//
// A side entry counts as the renamed file when its name matches the new
// source name only in case, the source no longer has the old name (its
// table marks it Deleted, so the baseline recorded it), the side has nothing
// under the new name, and the side's entry is one the baseline recorded
// (Unchanged, or Modified: an edit of the side's goes on under the new
// name). Two live files whose names differ only in case are
// not a rename and keep the clash rule. A folder is carried with everything
// below it. A folder of the side that the source has no record of under its
// name and that differs only in case from a live source folder (made apart
// on each side, "Docs" and "docs") is that same folder on the side: it is
// renamed to the source's name too, and the files of both meet in it.
//
// The side is renamed first; only when that succeeded are both tables
// brought to the new name: the side's entries move to it, the source's
// Deleted record of the old name goes (it is no deletion), and the source's
// entries under the new name read as unchanged or modified against what the
// side holds, so the pass copies only what was edited.

#include "core/FileEntry.h"
#include "core/FolderEntry.h"

#include <QString>

#include <functional>

class Folder;

// rename(from, to, isFolder) renames on the side; true when done.
using CaseRename = std::function<bool(const QString &from, const QString &to, bool isFolder)>;

// For a pass: both tables as its rescans marked them. Returns the number of
// renames carried.
int carryCaseRenames(Folder &source, Folder &destination, const CaseRename &rename);

// For an automatic job's report of the source's changes: the report holds
// the marks (the old name Deleted, the new one New), source the source's
// table as the report left it. What the renames settle leaves the report:
// the old name's deletion, and the new name where the side now holds what
// the source holds; an edit made since stays in it, as Modified.
int carryReportedCaseRenames(FileEntryList &reportFiles, FolderEntryList &reportFolders, const Folder &source,
                             Folder &destination, const CaseRename &rename);

// A rename that changed only the case made on the side itself (the vault's
// other program, the account's web page, another computer on the share, or
// a pass of ours killed before its record was saved): the side lists the
// new name beside the record of the old one, while the source holds one
// live name of that fold the side has no entry of, or none. A two-way job
// renames the source's file to the side's name; one whose source renamed
// the file to a case of its own renames the side's entry to the source's
// name. A one-way job renames nothing: the destination's user keeps his
// name, and the side's table takes the file under the source's name (the
// side reaches it under either case, so the source's edits go into it);
// where the source holds no such name, the side's file, if it still holds
// what was recorded, is taken for the recorded entry, so that the source's
// deletion reaches it. Either way the file is one file on the side, never a
// pair left out nor a file of the side's own, and its entries under the
// new name read as unchanged or modified against what the side recorded
// under the old.
// rename(from, to, isFolder, onSource) renames on the source where onSource,
// on the side otherwise.
using SidedCaseRename =
    std::function<bool(const QString &from, const QString &to, bool isFolder, bool onSource)>;
int carryCaseRenamesOfSide(Folder &source, Folder &destination, bool twoWay, const SidedCaseRename &rename);

// For an automatic job's report of the side's own changes: the report holds
// the side's marks (the old name Deleted, the new one New), side the side's
// table as the rescan left it. The renames are carried as
// carryCaseRenamesOfSide carries them, the side's table follows the names it
// holds then, and what the renames settle leaves the report: both names
// where the file is one file under one name on both sides, an edit the side
// made since staying in it as Modified.
int carryReportedCaseRenamesOfSide(FileEntryList &reportFiles, FolderEntryList &reportFolders, Folder &source,
                                   Folder &side, bool twoWay, const SidedCaseRename &rename);
