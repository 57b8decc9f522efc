#include "wizard/SelectableTreeViewModel.h"

#include <QDir>
#include <QStringList>
#include <QVector>

namespace {

// The path itself, then each folder above it up to the file-system root, in
// the model's own form ("/" for the top, no trailing "/" elsewhere).
QStringList ancestorWalk(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    QStringList candidates;
    for (int keep = parts.size(); keep >= 1; --keep) {
        QString candidate = parts.mid(0, keep).join(QLatin1Char('/'));
        if (!candidate.contains(QLatin1Char('/')))
            candidate += QLatin1Char('/');
        candidates.append(candidate);
    }
    return candidates;
}

void removeSubtree(QSet<QString> &set, const QString &path, const QString &prefix)
{
    const QSet<QString> copy = set;
    for (const QString &marked : copy) {
        if (marked == path || marked.startsWith(prefix))
            set.remove(marked);
    }
}

} // namespace

// Hidden entries are synced like any other, so they are listed to be left out.
SelectableTreeViewModel::SelectableTreeViewModel(QObject *parent) : QFileSystemModel(parent)
{
    setFilter(QDir::AllEntries | QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

bool SelectableTreeViewModel::hasMarkedDescendant(const QString &path) const
{
    const QString prefix = path + QLatin1Char('/');
    for (const QString &marked : unchecked) {
        if (marked.startsWith(prefix))
            return true;
    }
    for (const QString &marked : checked) {
        if (marked.startsWith(prefix))
            return true;
    }
    return false;
}

int SelectableTreeViewModel::checkStateOf(const QString &path) const
{
    const QStringList candidates = ancestorWalk(path);
    for (const QString &candidate : candidates) {
        if (unchecked.contains(candidate))
            return hasMarkedDescendant(path) ? Qt::PartiallyChecked : Qt::Unchecked;
        if (checked.contains(candidate))
            return hasMarkedDescendant(path) ? Qt::PartiallyChecked : Qt::Checked;
    }
    return Qt::Unchecked;
}

QVariant SelectableTreeViewModel::data(const QModelIndex &index, int role) const
{
    if (role == Qt::CheckStateRole && index.isValid() && index.column() == 0)
        return checkStateOf(filePath(index));
    return QFileSystemModel::data(index, role);
}

void SelectableTreeViewModel::markPath(const QString &path, bool check)
{
    QString prefix = path;
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    removeSubtree(checked, path, prefix);
    removeSubtree(unchecked, path, prefix);

    // A mark is stored only where it differs from what the path inherits.
    QSet<QString> &same = check ? checked : unchecked;
    const QSet<QString> &opposite = check ? unchecked : checked;
    const QStringList candidates = ancestorWalk(path);
    for (const QString &candidate : candidates) {
        if (opposite.contains(candidate)) {
            same.insert(path);
            return;
        }
        if (same.contains(candidate))
            return;
    }
    same.insert(path);
}

bool SelectableTreeViewModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::CheckStateRole || !index.isValid() || index.column() != 0)
        return QFileSystemModel::setData(index, value, role);
    markPath(filePath(index), value.toInt() == Qt::Checked);
    notifyCheckChanged(index);
    return true;
}

// A mark changes the derived state of the row, of every folder above it (its
// partial state) and of every row below it, so each of those is announced,
// one range per parent as the model contract asks.
void SelectableTreeViewModel::notifyCheckChanged(const QModelIndex &index)
{
    const QVector<int> roles{Qt::CheckStateRole};
    for (QModelIndex row = index; row.isValid(); row = row.parent())
        emit dataChanged(row, row, roles);
    notifyDescendants(index);
}

void SelectableTreeViewModel::notifyDescendants(const QModelIndex &parent)
{
    // Only rows the file-system model has fetched exist for a view.
    const int rows = rowCount(parent);
    if (rows == 0)
        return;
    emit dataChanged(index(0, 0, parent), index(rows - 1, 0, parent), QVector<int>{Qt::CheckStateRole});
    for (int row = 0; row < rows; ++row)
        notifyDescendants(index(row, 0, parent));
}

Qt::ItemFlags SelectableTreeViewModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    if (index.column() == 0)
        return Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}
