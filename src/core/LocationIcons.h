#pragma once
// The icon of every LocationKind: a 64 x 64 image in the application's
// resources. The one table read by the job list, the job page's notices and
// the wizard's location choices; it lives beside LocationKind so that the
// wizard and the application share it. A constant table, safe to read from
// any thread once the program runs.

#include <QHash>
#include <QString>

// LocationKind -> resource path; value() of a kind outside the table is an
// empty text.
const QHash<int, QString> &locationIcons();

// The resource path of a kind, empty for a kind outside the table.
inline QString locationIcon(int kind)
{
    return locationIcons().value(kind);
}
