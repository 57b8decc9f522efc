/*
 * Serves icons and pixmaps through static functions. Those that have to render a pixmap look in
 * the process-wide cache first and store what they made under a key built from the suffix, the
 * path or both paths. They go through instance(), whose constructor registers the icon resources,
 * so that resource paths resolve from the first call on.
 */
#include "app/IconProvider.h"

#include "platform/FileTypeIcons.h"

#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPointer>

// The icons are compiled into this library; naming the resource here makes
// the linker keep it wherever the provider is used.
static void initIconResources()
{
    Q_INIT_RESOURCE(icons);
}

IconProvider::IconProvider() : QObject(nullptr)
{
    initIconResources();
}

IconProvider *IconProvider::instance()
{
    static QPointer<IconProvider> single;
    // QPointer turns null when its object is deleted, so a later call would make a new one rather
    // than return a dangling pointer.
    if (single.isNull())
        single = new IconProvider;
    return single;
}

QIcon IconProvider::folderIcon()
{
    return instance()->provider.icon(QFileIconProvider::Folder);
}

QIcon IconProvider::fileIcon(const QString &path)
{
    IconProvider *self = instance();
    const QFileInfo info(path);
    const QString suffix = info.suffix();
    if ((suffix.isEmpty() || suffix == QLatin1String("exe")) && info.exists())
        return self->provider.icon(info);

    QPixmap cached;
    if (QPixmapCache::find(suffix, &cached))
        return QIcon(cached);

    const QPixmap pixmap = FileTypeIcons::pixmapForSuffix(suffix, FileIconSize);
    // Nothing is cached for a suffix that yields no pixmap, so the next file with it asks again.
    if (pixmap.isNull())
        return self->provider.icon(info);
    QPixmapCache::insert(suffix, pixmap);
    return QIcon(pixmap);
}

// The largest size an icon file offers; an invalid size for a missing file.
static QSize largestSize(const QIcon &icon)
{
    const QList<QSize> sizes = icon.availableSizes(QIcon::Normal, QIcon::Off);
    return sizes.isEmpty() ? QSize() : sizes.last();
}

QPixmap IconProvider::pixmap(const QString &path)
{
    // Called for its side effect: the first call registers the resources.
    instance();
    QPixmap result;
    if (QPixmapCache::find(path, &result))
        return result;

    const QIcon icon(path);
    const QList<QSize> sizes = icon.availableSizes(QIcon::Normal, QIcon::Off);
    if (sizes.isEmpty())
        return QPixmap();
    result = icon.pixmap(sizes.last());
    // With the double-size variant loaded the list holds both sizes; the ratio
    // of the largest to the smallest makes the label show the nominal size.
    const int nominal = sizes.first().width();
    // Sizes of 16 and 32 give a ratio of 2; a single size gives 1.
    if (nominal > 0)
        result.setDevicePixelRatio(qreal(sizes.last().width()) / nominal);
    QPixmapCache::insert(path, result);
    return result;
}

QIcon IconProvider::iconWithOverlay(const QString &icon, const QString &overlay)
{
    instance();
    if (overlay.isEmpty())
        return IconProvider::icon(icon);

    const QString key = icon + QLatin1Char('_') + overlay;
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return QIcon(cached);

    const QIcon baseIcon(icon), overlayIcon(overlay);
    const QSize baseSize = largestSize(baseIcon);
    if (!baseSize.isValid())
        return QIcon();
    const QSize overlaySize = largestSize(overlayIcon);
    if (!overlaySize.isValid())
        return baseIcon;

    const QPixmap base = baseIcon.pixmap(baseSize);
    const QPixmap mark = overlayIcon.pixmap(overlaySize);
    QImage image(base.size(), QImage::Format_ARGB32);
    // A new QImage holds undefined pixels; zero makes them fully transparent.
    image.fill(0);
    {
        // The painter has to end before the image is converted, hence the block.
        QPainter painter(&image);
        painter.drawPixmap(0, 0, base);
        // A 16 pixel mark on a 48 pixel base goes to 32, 32.
        painter.drawPixmap(base.width() - mark.width(), base.height() - mark.height(), mark);
    }
    const QPixmap composed = QPixmap::fromImage(image);
    QPixmapCache::insert(key, composed);
    return QIcon(composed);
}

QIcon IconProvider::icon(const QString &path)
{
    instance();
    return path.isEmpty() ? QIcon() : QIcon(path);
}
