#include "wizard/StandardFolders.h"

#include "core/PathGuard.h"

#include <QDir>
#include <QStandardPaths>

namespace StandardFolders {

namespace {

// The toolkit falls back to the home folder itself when a user folder is not
// configured, so a missing entry gives the home folder, never an empty text.
QString location(QStandardPaths::StandardLocation which)
{
    const QString path = QStandardPaths::writableLocation(which);
    return path.isEmpty() ? home() : QDir::cleanPath(path);
}

} // namespace

QString home()
{
    return QDir::cleanPath(QDir::homePath());
}

QString documents()
{
    return location(QStandardPaths::DocumentsLocation);
}

QString pictures()
{
    return location(QStandardPaths::PicturesLocation);
}

QString movies()
{
    return location(QStandardPaths::MoviesLocation);
}

QString music()
{
    return location(QStandardPaths::MusicLocation);
}

QString jobsFolder()
{
    return home() + QStringLiteral("/Tandrel");
}

bool isJobName(const QString &name)
{
    if (name.contains(QLatin1Char('/')) || !PathGuard::isSafeRelativePath(name))
        return false;
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

QString jobFolder(const QString &name)
{
    const QString base = jobsFolder();
    if (name.isEmpty())
        return base;
    if (!isJobName(name))
        return QString();
    // The cleaned path must still be a direct child of the jobs folder.
    const QString path = QDir::cleanPath(base + QLatin1Char('/') + name);
    if (!path.startsWith(base + QLatin1Char('/')) || path.mid(base.size() + 1).contains(QLatin1Char('/')))
        return QString();
    return path;
}

} // namespace StandardFolders
