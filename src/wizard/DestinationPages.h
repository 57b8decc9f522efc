#pragma once
// How the two editors of a job record show each destination kind: one row
// per kind, read by the wizard that makes a record and by the job page that
// changes one. A row names the kind's page in each form's destination stack,
// the fields that hold its path and options (by object name: both forms give
// a field of the same setting the same name) and what the wizard proposes for
// it. The rules of the record itself (icon, path checks) are the core's
// JobRecord table; this one holds only what the forms need. Constant table:
// any thread, though only the GUI thread has use for it.

#include <QList>

namespace DestinationPages {

struct OptionField
{
    int key;           // DestinationOption; 0 ends the list (the rest of the array is zero)
    const char *field; // object name of its QLineEdit in both forms
};

enum Trait
{
    Offered = 1,        // the wizard lists it in this build (its back end and pass exist)
    StartsManually = 2, // the wizard proposes starting it by hand
    DriveSerial = 4,    // the chosen flash drive's serial becomes an option
};

struct Row
{
    int kind;               // DestinationKind
    const char *text;       // the kind's entry in the wizard's list, and its name on the job page
    int wizardPage;         // page of the wizard's destWidget
    int jobPage;            // page of the job page's destWidget
    int traits;             // Trait values
    const char *wizardPath; // object name of the wizard's field of the record's path; null: no path
    const char *jobPath;    // the job page's field of the record's path; null: it shows none
    OptionField options[5];

    bool offered() const { return traits & Offered; }
    bool manual() const { return traits & StartsManually; }
    bool driveSerial() const { return traits & DriveSerial; }
};

// Every kind, in the order the wizard lists them.
const QList<Row> &rows();
// The row of a destination kind; null for a kind outside the table.
const Row *of(int kind);
// The row whose kind is shown with a location kind (the wizard's list holds
// location kinds); null when none is.
const Row *ofLocationKind(int locationKind);

} // namespace DestinationPages
