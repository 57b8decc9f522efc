/*
 * Turns a folder on disk into tree rows, one level at a time. setRootPath() comes first; reload()
 * then has populate() append the top level, folders before files. A row that can open gets a blank
 * placeholder child so that the view offers to expand it; on expansion the view drops that child
 * and calls populate() for a folder or setVersionSubTree() for a file with versions. After a
 * change on disk, refreshFiles() rebuilds the file rows of one level and leaves the rows of
 * folders that still exist in place.
 */
#include "wizard/RestoreTreeViewModel.h"

#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "wizard/RestoreItem.h"

#include <QDebug>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QLocale>

namespace {

// Leaves out the editable and drag-and-drop flags a standard item starts with, so a name cannot be
// changed in the view.
const Qt::ItemFlags rowFlags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;

// The wizard cannot reach the shell's icon provider (the shell links the
// wizard, not the other way round), so the toolkit's provider serves here.
QFileIconProvider &iconProvider()
{
    static QFileIconProvider provider;
    return provider;
}

} // namespace

RestoreTreeViewModel::RestoreTreeViewModel(QObject *parent) : QStandardItemModel(parent)
{
    setHorizontalHeaderLabels({tr("Name"), tr("Version"), tr("Modified"), tr("Size"), QString()});
}

void RestoreTreeViewModel::setRootPath(const QString &path)
{
    // Only stores the root; rows already listed stay until reload().
    root = PathGuard::isUsableRoot(path) ? QDir::cleanPath(path) : QString();
}

QString RestoreTreeViewModel::relativeToRoot(const QString &filePath) const
{
    if (root.isEmpty())
        return QString();
    // The trailing "/" keeps siblings out: with root "/data/job", "/data/job/a/b.txt" gives
    // "a/b.txt", while "/data/job2/x" gives an empty string.
    const QString prefix = root + QLatin1Char('/');
    if (filePath.size() <= prefix.size() || !filePath.startsWith(prefix))
        return QString();
    return filePath.mid(prefix.size());
}

QString RestoreTreeViewModel::versionPath(const QString &relativePath, int version) const
{
    // Checks nothing itself. The callers here first get a non-empty result from relativeToRoot(),
    // which also proves that a root is set.
    return root + QLatin1Char('/') + TrashFolderName + QLatin1Char('/') + QString::number(version) +
           QLatin1Char('/') + relativePath;
}

bool RestoreTreeViewModel::reload()
{
    // clear() would remove the header labels along with the rows.
    removeRows(0, rowCount());
    if (!root.isEmpty())
        populate(invisibleRootItem(), root);
    return true;
}

void RestoreTreeViewModel::populate(QStandardItem *item, const QString &path)
{
    // Both calls append, so the item must be emptied first, as reload() and the view's
    // onExpanded() do; otherwise its rows would appear twice.
    addFolderRows(item, path);
    addFileRows(item, path);
}

void RestoreTreeViewModel::appendRow(QStandardItem *parent, RestoreItem *name, const QString &version,
                                     const QString &modified, const QString &size)
{
    name->setFlags(rowFlags);
    parent->appendRow({name, makeCell(version, Qt::AlignHCenter), makeCell(modified, Qt::AlignLeft),
                       makeCell(size, Qt::AlignRight)});
}

// Dot-names are listed: on this platform they are what "hidden" means, and the
// trash folder itself is one of them.
void RestoreTreeViewModel::addFolderRows(QStandardItem *parent, const QString &path)
{
    const QDir dir(path);
    const QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &name : names) {
        const QFileInfo info(path + QLatin1Char('/') + name);
        const QString absolute = info.absoluteFilePath();
        qDebug().noquote() << "SUBDIR: " + absolute;
        // Skipping the row hides the whole subtree, since deeper levels are filled only by
        // expanding their parent.
        if (excluded.contains(absolute))
            continue;
        auto *item = new RestoreItem(iconProvider().icon(QFileIconProvider::Folder), name);
        item->setPath(absolute);
        appendRow(parent, item, QString(), dateText(info.lastModified()), QString());
        addPlaceholderChild(item, absolute);
    }
}

void RestoreTreeViewModel::addFileRows(QStandardItem *parent, const QString &path)
{
    const QDir dir(path);
    const QStringList names = dir.entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &name : names) {
        const QFileInfo info(path + QLatin1Char('/') + name);
        const QString absolute = info.absoluteFilePath();
        auto *item = new RestoreItem(iconProvider().icon(info), name);
        item->setPath(absolute);
        appendRow(parent, item, QString(), dateText(info.lastModified()), sizeText(info.size()));
        const QString relative = relativeToRoot(absolute);
        // Testing version 1 is enough: setVersionSubTree() counts up from 1 and would list nothing
        // without it. The flag set here is what makes the view call that method instead of
        // populate().
        if (!relative.isEmpty() && QFileInfo(versionPath(relative, 1)).isFile()) {
            item->setHasVersions(true);
            addPlaceholderChild(item, absolute);
        }
    }
}

void RestoreTreeViewModel::setVersionSubTree(QStandardItem *fileItem, const QString &filePath)
{
    const QString relative = relativeToRoot(filePath);
    if (relative.isEmpty())
        return;
    qDebug().noquote() << root + QLatin1Char('/') + TrashFolderName + QStringLiteral("/%1/") + relative;
    for (int version = 1;; ++version) {
        const QFileInfo info(versionPath(relative, version));
        // The first missing number ends the list: with versions 1, 2 and 4 on disk, only rows 1
        // and 2 appear.
        if (!info.exists())
            break;
        auto *item = new RestoreItem(QIcon(QStringLiteral(":/res/file_restore_2.png")), info.fileName());
        // The view relies on the leading "/" and cuts it off before joining the path to the root;
        // the version number above 0 is what makes it offer "Recover".
        item->setPath(QLatin1Char('/') + relative);
        item->setVersion(version);
        LOG_DEBUG << item->path() << version;
        appendRow(fileItem, item, QString::number(version), dateText(info.lastModified()),
                  sizeText(info.size()));
    }
}

// Version rows name a path below the root, never a folder of their own, so
// they always count as rows to drop; testing their "/"-led path as a folder
// would keep them whenever a folder of that absolute name exists.
int RestoreTreeViewModel::findNonFolderRow(QStandardItem *item) const
{
    for (int row = 0; row < item->rowCount(); ++row) {
        const auto *child = dynamic_cast<const RestoreItem *>(item->child(row, NameColumn));
        if (!child || child->version() > 0 || !QFileInfo(child->path()).isDir())
            return row;
    }
    return -1;
}

void RestoreTreeViewModel::refreshFiles(QStandardItem *item, const QString &path)
{
    // Each removal shifts the rows below it, so the search starts again from the top. Version rows
    // go with their file row, and a folder row goes once its folder no longer exists.
    for (int row = findNonFolderRow(item); row >= 0; row = findNonFolderRow(item))
        item->removeRow(row);
    addFileRows(item, path);
}

// A folder that can be listed is expandable even when empty; a file row only
// gets here when it has versions.
void RestoreTreeViewModel::addPlaceholderChild(QStandardItem *item, const QString &path)
{
    const QFileInfo info(path);
    // Without a filter, entryList() also returns "." and "..", so a readable folder never gives an
    // empty list.
    if (info.isDir() ? QDir(path).entryList().isEmpty() : !info.isFile())
        return;
    auto *placeholder = new RestoreItem;
    placeholder->setFlags(rowFlags);
    item->appendRow(placeholder);
}

QStandardItem *RestoreTreeViewModel::makeCell(const QString &text, int alignment)
{
    auto *cell = new QStandardItem(text);
    cell->setFlags(rowFlags);
    cell->setData(alignment, Qt::TextAlignmentRole);
    return cell;
}

QString RestoreTreeViewModel::sizeText(qint64 bytes)
{
    const qint64 kb = 1024, mb = kb * 1024, gb = mb * 1024;
    if (bytes < 0)
        return QString::number(bytes) + QLatin1String(" B");
    // Limits are exclusive and the division drops the remainder: 1024 gives "1024 B", 1025 gives
    // "1 KB" and 2097151 gives "1 MB".
    if (bytes > gb)
        return QString::number(bytes / gb) + QLatin1String(" GB");
    if (bytes > mb)
        return QString::number(bytes / mb) + QLatin1String(" MB");
    if (bytes > kb)
        return QString::number(bytes / kb) + QLatin1String(" KB");
    return QString::number(bytes) + QLatin1String(" B");
}

// The C locale keeps the "AM"/"PM" markers and the digits the same whatever
// the user's language.
QString RestoreTreeViewModel::dateText(const QDateTime &time)
{
    // With the AP marker, hh counts in twelve hours: 15:04:05 becomes "03:04:05 PM".
    return QLocale::c().toString(time.toLocalTime(), QStringLiteral("dd/MM/yyyy hh:mm:ss AP"));
}
