#include "core/PathGuard.h"

#include "platform/MountTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QSet>
#include <QStringList>

#include <sys/stat.h>

namespace PathGuard {

namespace {

bool isDeviceName(const QString &segment)
{
    // The part before the first dot, as Windows reads it ("nul.txt", "con.tar.gz").
    const QString base = segment.left(segment.indexOf(QLatin1Char('.'))).toUpper();
    if (base == QLatin1String("CON") || base == QLatin1String("PRN") || base == QLatin1String("AUX") ||
        base == QLatin1String("NUL"))
        return true;
    return base.size() == 4 &&
           (base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT"))) &&
           base.at(3) >= QLatin1Char('1') && base.at(3) <= QLatin1Char('9');
}

bool windowsHolds(const QString &segment)
{
    for (const QChar c : segment) {
        if (c.unicode() < 0x20 || QStringView(u":*?\"<>|").contains(c))
            return false;
    }
    const QChar last = segment.at(segment.size() - 1);
    return last != QLatin1Char('.') && last != QLatin1Char(' ') && !isDeviceName(segment);
}

} // namespace

bool isSafeRelativePath(const QString &relativePath, Names names)
{
    if (relativePath.isEmpty() || relativePath.startsWith(QLatin1Char('/')) ||
        relativePath.contains(QChar(0)))
        return false;
    if (names != Names::Posix) {
        if (relativePath.contains(QLatin1Char('\\')))
            return false;
        // "C:" or "c:/..." would be a drive on the desktop OS the formats come from.
        if (relativePath.size() >= 2 && relativePath.at(1) == QLatin1Char(':') &&
            relativePath.at(0).isLetter())
            return false;
    }
    const QStringList segments = relativePath.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
        if (names == Names::Windows && !windowsHolds(segment))
            return false;
    }
    return true;
}

QString escapedName(const QString &relativePath)
{
    QString out;
    for (const QChar c : relativePath) {
        if (c.unicode() >= 0x20 && c != QLatin1Char('\\') && c.unicode() != 0x7f) {
            out += c;
            continue;
        }
        for (const char byte : QString(c).toUtf8())
            out += QStringLiteral("\\%1").arg(uint(uchar(byte)), 3, 8, QLatin1Char('0'));
    }
    return out;
}

bool looksLikeShortName(const QString &name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot < 0 ? name : name.left(dot);
    const int extension = dot < 0 ? 0 : name.size() - dot - 1;
    return base.size() <= 8 && base.size() >= 2 && base.contains(QLatin1Char('~')) &&
           !base.startsWith(QLatin1Char('~')) && extension <= 3 && (dot < 0 || extension > 0);
}

bool isUsableRoot(const QString &root)
{
    if (root.isEmpty() || root.contains(QChar(0)) || !QDir::isAbsolutePath(root))
        return false;
    return QDir::cleanPath(root) != QLatin1String("/");
}

namespace {

// Canonical path of the nearest existing ancestor of path (path included),
// followed by the components that do not exist yet.
QString canonicalOfNearest(const QString &path)
{
    QString current = QDir::cleanPath(path);
    QStringList missing;
    while (true) {
        const QFileInfo info(current);
        if (info.exists() || info.isSymLink()) {
            QString canonical = info.isSymLink() && !info.exists() ? QString() : info.canonicalFilePath();
            if (canonical.isEmpty())
                return QString();
            for (auto it = missing.crbegin(); it != missing.crend(); ++it)
                canonical += QLatin1Char('/') + *it;
            return canonical;
        }
        const int cut = current.lastIndexOf(QLatin1Char('/'));
        if (cut <= 0)
            return QString();
        missing.append(current.mid(cut + 1));
        current = current.left(cut);
    }
}

// The path with every link of its existing part resolved; the components that
// do not exist yet are appended as given. Empty when nothing of it exists.
QString resolvedPath(const QString &path)
{
    QString current = QDir::cleanPath(path);
    QStringList missing;
    while (!QFileInfo::exists(current)) {
        const int cut = current.lastIndexOf(QLatin1Char('/'));
        if (cut < 0)
            return QString();
        missing.prepend(current.mid(cut + 1));
        current = cut == 0 ? QStringLiteral("/") : current.left(cut);
    }
    QString resolved = QFileInfo(current).canonicalFilePath();
    for (const QString &part : missing) {
        if (!resolved.endsWith(QLatin1Char('/')))
            resolved += QLatin1Char('/');
        resolved += part;
    }
    return resolved;
}

bool contains(const QString &outer, const QString &inner)
{
    return outer == QLatin1String("/") || inner.startsWith(outer + QLatin1Char('/'));
}

} // namespace

bool isInside(const QString &root, const QString &absolutePath, bool allowRoot)
{
    if (!isUsableRoot(root) || !QDir::isAbsolutePath(absolutePath))
        return false;
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty())
        return false;
    // The parent decides: the last component itself may be a link, which is
    // then handled as a file of the root and not followed.
    const QString cleaned = QDir::cleanPath(absolutePath);
    if (cleaned == QDir::cleanPath(root) || cleaned == canonicalRoot)
        return allowRoot;
    const int cut = cleaned.lastIndexOf(QLatin1Char('/'));
    const QString parent = canonicalOfNearest(cut <= 0 ? QStringLiteral("/") : cleaned.left(cut));
    if (parent.isEmpty())
        return false;
    return parent == canonicalRoot || parent.startsWith(canonicalRoot + QLatin1Char('/'));
}

namespace {

// root and a safe relative path joined, before any look at the disk.
QString joinSafe(const QString &root, const QString &relativePath, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return QString();
    };
    if (!isUsableRoot(root))
        return fail(QStringLiteral("root not available"));
    if (!isSafeRelativePath(relativePath, Names::Posix))
        return fail(QStringLiteral("unsafe relative path"));
    QString joined = root;
    if (!joined.endsWith(QLatin1Char('/')))
        joined += QLatin1Char('/');
    joined += relativePath;
    return joined;
}

} // namespace

QString join(const QString &root, const QString &relativePath, QString *error)
{
    const QString joined = joinSafe(root, relativePath, error);
    if (joined.isEmpty())
        return joined;
    if (!isInside(root, joined)) {
        if (error)
            *error = QStringLiteral("path leaves its root");
        return QString();
    }
    return joined;
}

QString joinForWrite(const QString &root, const QString &relativePath, QString *error, bool linkAtEnd)
{
    // With no "..", no empty segment and no link in any segment below the
    // root, the path cannot leave the root: the walk below is the whole
    // test, without resolving the root's canonical form for every file. A
    // root that is not a folder now (a volume gone) is not available, so
    // nothing ever makes it anew.
    const QString joined = joinSafe(root, relativePath, error);
    if (joined.isEmpty())
        return joined;
    struct stat rootStat;
    if (::stat(QFile::encodeName(root).constData(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode)) {
        if (error)
            *error = QStringLiteral("root not available");
        return QString();
    }
    const QStringList segments = relativePath.split(QLatin1Char('/'));
    QString current = root.endsWith(QLatin1Char('/')) ? root.left(root.size() - 1) : root;
    const int checked = linkAtEnd ? segments.size() - 1 : segments.size();
    for (int i = 0; i < checked; ++i) {
        current += QLatin1Char('/') + segments.at(i);
        struct stat st;
        if (::lstat(QFile::encodeName(current).constData(), &st) != 0)
            break;
        if (S_ISLNK(st.st_mode)) {
            if (error)
                *error = QStringLiteral("%1 is a symbolic link")
                             .arg(QStringList(segments.mid(0, i + 1)).join(QLatin1Char('/')));
            return QString();
        }
        if (!S_ISDIR(st.st_mode))
            break;
    }
    return joined;
}

namespace {

// The mount points strictly below folder (resolved, without a final "/"),
// from the kernel's mount table.
QStringList mountPointsUnder(const QString &folder)
{
    const QString prefix = folder == QLatin1String("/") ? folder : folder + QLatin1Char('/');
    QStringList below;
    for (const MountInfoEntry &entry : MountTable::entries(MountTable::ownMountInfo())) {
        if (entry.mountPoint.size() > prefix.size() && entry.mountPoint.startsWith(prefix))
            below.append(entry.mountPoint);
    }
    return below;
}

// A volume mounted below a shows b or a folder above b (a bind mount of the
// other root, or of a folder holding it): b then lies inside a as well,
// whatever the paths say.
bool showsInside(const QString &a, const QString &b)
{
    const QStringList mounts = mountPointsUnder(a);
    if (mounts.isEmpty())
        return false;
    QSet<QPair<quint64, quint64>> folders;
    for (QString p = b; p.startsWith(QLatin1Char('/'));) {
        struct stat st;
        if (::stat(QFile::encodeName(p).constData(), &st) == 0)
            folders.insert({quint64(st.st_dev), quint64(st.st_ino)});
        if (p == QLatin1String("/"))
            break;
        p = p.left(qMax(p.lastIndexOf(QLatin1Char('/')), 1));
    }
    for (const QString &m : mounts) {
        struct stat st;
        if (::stat(QFile::encodeName(m).constData(), &st) == 0 &&
            folders.contains({quint64(st.st_dev), quint64(st.st_ino)}))
            return true;
    }
    return false;
}

} // namespace

bool foldersOverlap(const QString &a, const QString &b)
{
    const QString ra = resolvedPath(a);
    const QString rb = resolvedPath(b);
    if (ra.isEmpty() || rb.isEmpty())
        return true;
    return ra == rb || contains(ra, rb) || contains(rb, ra) || showsInside(ra, rb) || showsInside(rb, ra);
}

} // namespace PathGuard
