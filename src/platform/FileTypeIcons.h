#pragma once
// The desktop's icon for a kind of file, found by file-name suffix: the MIME
// type the shared MIME database gives the suffix, that type's icon (then its
// generic icon) in the current icon theme, and last the toolkit's file icon
// provider. Stateless; the caller caches per suffix. GUI thread (icons and
// pixmaps).

#include <QPixmap>
#include <QString>

namespace FileTypeIcons {

// The icon of a file named "foo." + suffix, rendered at size x size; the
// name need not exist. Never null while the toolkit has any file icon.
QPixmap pixmapForSuffix(const QString &suffix, int size);

} // namespace FileTypeIcons
