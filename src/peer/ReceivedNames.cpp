/*
 * Judges the names other members send, makes and recognises the temporary names received files are
 * written under, probes whether a folder ignores case, and sweeps out temporary files left behind.
 * The maker and the recogniser of temporary names must agree on one format, because the sweep
 * unlinks just the regular files that the recogniser matches. The sweep and the probe work from
 * the root's open descriptor, one name at a time. The name check does not probe by itself: its
 * caller says whether case is ignored.
 */
#include "peer/ReceivedNames.h"

#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "peer/PeerTestKnobs.h"
#include "platform/FolderDescriptors.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Counted in bytes as encoded for the file system, not in characters: an accented letter takes two
// in UTF-8.
constexpr int MaxNameBytes = 255;

// "<copy prefix>rx<16 hex digits>-<final name>": still a reserved copy name
// for the scanner, and marked as a received one.
const QLatin1String ReceiveMark("rx");
// Wide enough for any 64-bit number in hex. The pattern in isTemporaryName spells out its own 16,
// so the two must change together.
constexpr int TokenDigits = 16;
// Deeper folders are left alone: each level holds a descriptor open.
constexpr int MaxDepth = 256;

// The root "/" stays whole, since chopping it would leave an empty path.
QString withoutFinalSlash(const QString &path)
{
    return path.size() > 1 && path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path;
}

// Returns how many files went from this folder and those below it. The descriptor stays the
// caller's, and shown serves the log messages alone.
int removeStaleIn(int dirFd, const QString &shown, int depth)
{
    // The listing takes over the descriptor it is given and closes it at closedir, so it gets a
    // duplicate and dirFd stays usable for the calls below. Both share one read position: a second
    // listing through the same dirFd would start where this one ended.
    const int listing = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!dir) {
        // A failed fdopendir leaves the duplicate with us to close.
        if (listing >= 0)
            ::close(listing);
        LOG_WARNING << "cannot list" << shown << "for stale received files";
        return 0;
    }
    // The names are gathered and the listing closed before anything is removed or entered, so
    // removals cannot disturb the reading and no listing stays open during the descent.
    QList<QByteArray> names;
    while (const struct dirent *d = ::readdir(dir)) {
        const char *n = d->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        names.append(QByteArray(n));
    }
    ::closedir(dir);
    int removed = 0;
    for (const QByteArray &name : qAsConst(names)) {
        struct stat st;
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const QString path = shown + QLatin1Char('/') + QFile::decodeName(name);
        if (S_ISDIR(st.st_mode)) {
            // The root is depth 0, so a folder at depth 256 is still swept, but not the folders
            // inside it.
            if (depth >= MaxDepth)
                continue;
            // Swapped for a link since the look: the open fails, and the
            // link's target is never entered.
            const Descriptor sub(
                ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.isValid())
                removed += removeStaleIn(sub.get(), path, depth + 1);
            continue;
        }
        // The look above does not follow links, so a link is no regular file here and stays, even
        // under a matching name.
        if (!S_ISREG(st.st_mode) || !ReceivedNames::isTemporaryName(QFile::decodeName(name)))
            continue;
        if (::unlinkat(dirFd, name.constData(), 0) == 0) {
            LOG_DEBUG << "removed a stale received file" << path;
            ++removed;
        } else if (errno != ENOENT) {
            // An entry that vanished in the meantime is neither counted nor warned about.
            LOG_WARNING << "cannot remove the stale received file" << path;
        }
    }
    return removed;
}

} // namespace

namespace ReceivedNames {

QString problem(const QString &relativePath, bool ignoringCase)
{
    if (!PathGuard::isSafeRelativePath(relativePath))
        return QCoreApplication::translate("Network", "the name leaves the folder");
    const QStringList segments = relativePath.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (isReservedEntryName(segment) ||
            (ignoringCase && (segment.compare(TrashFolderName, Qt::CaseInsensitive) == 0 ||
                              segment.startsWith(TemporaryCopyPrefix, Qt::CaseInsensitive))))
            return QCoreApplication::translate("Network", "the name is reserved");
        // The limit holds for each segment, not for the whole path.
        if (QFile::encodeName(segment).size() > MaxNameBytes)
            return QCoreApplication::translate("Network", "a part of the name is too long");
    }
    return QString();
}

QString temporaryNameFor(const QString &target)
{
    QString name = target;
    // The mark, the token and the dash take 2 + 16 + 1 = 19 bytes beside the prefix; the rest of
    // the 255 is left for the target's name. Characters are counted as bytes here, which holds for
    // ASCII.
    const int overhead = TemporaryCopyPrefix.size() + ReceiveMark.size() + TokenDigits + 1;
    // Cut from the end until the encoded form fits, taking both halves of a surrogate pair
    // together so that no half character remains. The lost ending does no harm to a transfer,
    // which keeps its full final name in targetName.
    while (QFile::encodeName(name).size() > MaxNameBytes - overhead)
        name.chop(name.size() >= 2 && name.at(name.size() - 1).isLowSurrogate() ? 2 : 1);
    // Zero padding keeps the length fixed: 0x2a is written 000000000000002a. The random token lets
    // two files with the same target, or with the same shortened name, lie side by side.
    const quint64 token = QRandomGenerator::global()->generate64();
    return TemporaryCopyPrefix + ReceiveMark +
           QStringLiteral("%1-").arg(token, TokenDigits, 16, QLatin1Char('0')) + name;
}

QString temporaryPathBeside(const QString &target)
{
    // For "in/a.txt" the slash is at 2, giving "in/" and "a.txt"; without a slash the index is -1
    // and the folder part is empty.
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    return target.left(slash + 1) + temporaryNameFor(target.mid(slash + 1));
}

bool isTemporaryName(const QString &name)
{
    // Anchored at the start alone, so whatever follows the dash matches. The digits must be lower
    // case, as temporaryNameFor writes them.
    static const QRegularExpression pattern(QRegularExpression::escape(TemporaryCopyPrefix + ReceiveMark) +
                                            QStringLiteral("[0-9a-f]{16}-"));
    return pattern.match(name, 0, QRegularExpression::NormalMatch, QRegularExpression::AnchoredMatchOption)
        .hasMatch();
}

bool ignoresCase(const QString &root, bool *known)
{
    *known = false;
    // A set knob that does not list this root decides nothing, and the real probe follows.
    if (const TestKnob<QSet<QString>> &knob = peerTestKnobs().caseIgnoringRoots; knob.isSet()) {
        const QString wanted = withoutFinalSlash(root);
        const QSet<QString> roots = knob.get();
        if (std::any_of(roots.cbegin(), roots.cend(),
                        [&](const QString &given) { return withoutFinalSlash(given) == wanted; })) {
            *known = true;
            return true;
        }
    }
    if (!PathGuard::isUsableRoot(root))
        return false;
    const Descriptor top = FolderDescriptors::openRoot(root);
    if (!top.isValid())
        return false;
    // A name of a received transfer's temporary file: the scanner skips it,
    // and one a crash left behind goes with the stale ones.
    // The upper-case name is free before the probe is made and found
    // after: the same entry under other letters. Inode numbers cannot tell
    // it, since a file system in user space may number each name apart.
    const QString probe = temporaryNameFor(QStringLiteral("case-probe"));
    const QByteArray lower = QFile::encodeName(probe);
    const QByteArray upper = QFile::encodeName(probe.toUpper());
    struct stat other;
    // If the upper-case name exists already, or the look fails for another reason than absence,
    // finding it later would prove nothing, so the answer stays unknown.
    if (::fstatat(top.get(), upper.constData(), &other, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return false;
    const Descriptor file(
        ::openat(top.get(), lower.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.isValid())
        return false;
    const int found = ::fstatat(top.get(), upper.constData(), &other, AT_SYMLINK_NOFOLLOW);
    // Saved before the unlink, which may overwrite errno. Only ENOENT proves that case matters;
    // another error leaves known false.
    const int code = errno;
    ::unlinkat(top.get(), lower.constData(), 0);
    if (found == 0) {
        *known = true;
        return true;
    }
    *known = code == ENOENT;
    return false;
}

int removeStale(const QString &root)
{
    // A root that is unusable or cannot be opened gives 0, the same as one with nothing to remove.
    if (!PathGuard::isUsableRoot(root))
        return 0;
    const Descriptor top = FolderDescriptors::openRoot(root);
    if (!top.isValid())
        return 0;
    return removeStaleIn(top.get(), root, 0);
}

} // namespace ReceivedNames
