#pragma once
// One row of the main window's job list: the job's name, its location icon
// (with a notice overlay while the page shows a notice or a question), the
// progress of the running pass and the job id, all kept as item data for
// AnimatedItemDelegate. GUI thread; created with the main window as QObject
// parent and owned by the job list until the job is deleted. The engine
// reaches onProgress_changed queued, the job page the other slots directly.

#include "core/SyncEntry.h"

#include <QListWidgetItem>
#include <QObject>

namespace JobListRole {
enum Value : int
{
    ProgressRole = Qt::UserRole + 101, // int, percent of the running pass
    JobIdRole = Qt::UserRole + 102     // QUuid, SyncEntry::id
};
}

class AnimatedListItem : public QObject, public QListWidgetItem
{
    Q_OBJECT

public:
    explicit AnimatedListItem(QObject *parent = nullptr);

public slots:
    void onProgress_changed(int i);
    void onSettings_changed(SyncEntry settings);
    void onSetIconWithOverLay(QString icon, QString overlay);
};
