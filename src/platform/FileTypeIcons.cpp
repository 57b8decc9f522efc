/*
 * Turns a file-name suffix into a pixmap by trying icon sources in turn until one gives an icon.
 */
#include "platform/FileTypeIcons.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QIcon>
#include <QMimeDatabase>

namespace FileTypeIcons {

QPixmap pixmapForSuffix(const QString &suffix, int size)
{
    const QString name = QStringLiteral("foo.") + suffix;
    // MatchExtension decides by the name alone, so no file is opened and the made-up name is
    // enough.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);

    QIcon icon;
    if (type.isValid()) {
        icon = QIcon::fromTheme(type.iconName());
        if (icon.isNull())
            icon = QIcon::fromTheme(type.genericIconName());
    }
    if (icon.isNull())
        icon = QFileIconProvider().icon(QFileIconProvider::File);
    return icon.pixmap(size, size);
}

} // namespace FileTypeIcons
