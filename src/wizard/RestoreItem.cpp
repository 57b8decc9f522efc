/*
 * Adds a path, a version number and a versions flag to a standard item as plain members, so their
 * setters emit no model change signal and both copy operations must carry each member by hand.
 */
#include "wizard/RestoreItem.h"

RestoreItem::RestoreItem() = default;

RestoreItem::RestoreItem(const QIcon &icon, const QString &text) : QStandardItem(icon, text) {}

// A copy carries the cell's data and the row's members, never its place in a
// model.
RestoreItem::RestoreItem(const RestoreItem &other)
    : QStandardItem(other), itemPath(other.itemPath), itemVersion(other.itemVersion), versions(other.versions)
{
}

RestoreItem &RestoreItem::operator=(const RestoreItem &other)
{
    // Covers the base item's data and flags; child rows are not copied.
    QStandardItem::operator=(other);
    itemPath = other.itemPath;
    itemVersion = other.itemVersion;
    versions = other.versions;
    return *this;
}

QString RestoreItem::path() const
{
    return itemPath;
}

void RestoreItem::setPath(const QString &path)
{
    itemPath = path;
}

int RestoreItem::version() const
{
    return itemVersion;
}

void RestoreItem::setVersion(int version)
{
    itemVersion = version;
}

bool RestoreItem::hasVersions() const
{
    return versions;
}

void RestoreItem::setHasVersions(bool hasVersions)
{
    versions = hasVersions;
}
