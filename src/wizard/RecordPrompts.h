#pragma once
// The questions and refusals of the job-record rules (core/JobRecord) as the
// user meets them, the same in both editors of a record: the wizard that
// makes it and the job page that changes it. Each returns false when the
// editor has to keep its page (the user is told why); the texts come from
// JobRecord. GUI thread only: they open modal boxes and choosers.

#include "core/SyncEntry.h"

#include <QString>

class QLineEdit;
class QWidget;
class SelectableTreeView;

namespace RecordPrompts {

// Offers a missing folder for creation. A No goes on without it (the engine
// waits for the folder); a file standing where the folder should be, or a
// creation that fails, keeps the page. title names the box of a refusal.
bool offerFolder(QWidget *parent, const QString &folder, const QString &title);

// Reads the flash drive's folder field against the drive's mount point and
// leaves the field holding the folder as the record keeps it; a folder of
// this computer outside the drive is refused.
bool takeDriveFolder(QWidget *parent, QLineEdit *field, const QString &mountPoint, const QString &title);

// Opens a folder chooser (folders only, links not followed) at the field's
// folder and puts the chosen one into the field; false when cancelled.
bool chooseFolder(QWidget *parent, QLineEdit *field, const QString &title);

// Opens a folder chooser on the drive, starting at the field's folder; the
// chosen folder goes into the field as the record keeps it. A folder outside
// the drive is refused and the field stays as it was; so does a cancel.
void chooseDriveFolder(QWidget *parent, QLineEdit *field, const QString &mountPoint);

// The record's selection lists from the tree: its marks while the
// fine-grained selection is on, none otherwise.
void takeSelection(SyncEntry &entry, const SelectableTreeView *tree);

} // namespace RecordPrompts
