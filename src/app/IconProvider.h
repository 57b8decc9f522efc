#pragma once
// The application's icon work in one place: the folder and per-file icons of
// the version browser, resource pixmaps for the job page's notices that stay
// sharp on high-resolution screens, and job-list icons with a notice overlay
// in their bottom-right corner. Every result goes through the process-wide
// pixmap cache; file icons are looked up once per suffix.
//
// One instance per process, made by instance() on first use, never deleted.
// GUI thread only.

#include <QFileIconProvider>
#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QPixmapCache>
#include <QString>

class IconProvider : public QObject
{
    Q_OBJECT

public:
    static IconProvider *instance();

    static QIcon folderIcon();
    // A file without suffix, or with the suffix "exe", that exists shows its
    // own icon; every other file the icon of its suffix, cached under the
    // suffix as written (case matters).
    static QIcon fileIcon(const QString &path);
    // The resource image at its largest size, with the device pixel ratio of
    // its double-size variant when the screen loaded one. Null for a missing
    // resource.
    static QPixmap pixmap(const QString &path);
    // icon with overlay drawn into its bottom-right corner; the plain icon
    // when overlay is empty or missing, a null icon when icon is missing.
    static QIcon iconWithOverlay(const QString &icon, const QString &overlay);
    // The plain icon of a resource path; null for an empty path.
    static QIcon icon(const QString &path);

    // Pixel size of the file-type icons (the desktop's large icon).
    static constexpr int FileIconSize = 32;

private:
    IconProvider();

    QPixmapCache cache;
    QFileIconProvider provider;
};
