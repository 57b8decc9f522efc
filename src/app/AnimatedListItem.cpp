/*
 * Turns the slots' arguments into item data; setData() tells the list to repaint the row.
 */
#include "app/AnimatedListItem.h"

#include "app/IconProvider.h"
#include "core/LocationIcons.h"

#include <QIcon>

AnimatedListItem::AnimatedListItem(QObject *parent) : QObject(parent), QListWidgetItem(nullptr, Type) {}

void AnimatedListItem::onProgress_changed(int i)
{
    setData(JobListRole::ProgressRole, i);
}

void AnimatedListItem::onSettings_changed(SyncEntry settings)
{
    setData(Qt::DisplayRole, settings.name);
    setData(Qt::ToolTipRole, settings.name);
    // This sets the plain icon, so an overlay shown before is gone until onSetIconWithOverLay()
    // runs again.
    setData(Qt::DecorationRole, IconProvider::icon(locationIcon(settings.locationKind)));
}

void AnimatedListItem::onSetIconWithOverLay(QString icon, QString overlay)
{
    setData(Qt::DecorationRole, IconProvider::iconWithOverlay(icon, overlay));
}
