#pragma once
// The file-system model of the include/exclude tree: it keeps the explicit
// check marks (absolute paths) and derives every row's check state from the
// nearest marked folder above it. Lives on the GUI thread; owned by its
// SelectableTreeView.

#include <QFileSystemModel>
#include <QSet>
#include <QString>

class SelectableTreeViewModel : public QFileSystemModel
{
    Q_OBJECT
public:
    explicit SelectableTreeViewModel(QObject *parent = nullptr);

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // True when a mark of either kind lies below path.
    bool hasMarkedDescendant(const QString &path) const;

    // The derived state of an absolute path: 0 unchecked, 1 partly, 2 checked.
    int checkStateOf(const QString &path) const;

    const QSet<QString> &checkedSet() const { return checked; }
    const QSet<QString> &uncheckedSet() const { return unchecked; }

private:
    friend class SelectableTreeView;

    // The explicit marks, absolute paths in the model's form.
    QSet<QString> checked;
    QSet<QString> unchecked;

    void markPath(const QString &path, bool check);
    void notifyCheckChanged(const QModelIndex &index);
    void notifyDescendants(const QModelIndex &parent);
};
