#include "peer/ReceivedNames.h"

#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace {

constexpr int MaxNameBytes = 255;

// "<copy prefix>rx<16 hex digits>-<final name>": still a reserved copy name
// for the scanner, and marked as a received one.
const QLatin1String ReceiveMark("rx");
constexpr int TokenDigits = 16;

} // namespace

namespace ReceivedNames {

QString problem(const QString &relativePath)
{
    if (!PathGuard::isSafeRelativePath(relativePath))
        return QCoreApplication::translate("Network", "the name leaves the folder");
    const QStringList segments = relativePath.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (isReservedEntryName(segment))
            return QCoreApplication::translate("Network", "the name is reserved");
        if (QFile::encodeName(segment).size() > MaxNameBytes)
            return QCoreApplication::translate("Network", "a part of the name is too long");
    }
    return QString();
}

QString temporaryPathBeside(const QString &target)
{
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    QString name = target.mid(slash + 1);
    const int overhead = TemporaryCopyPrefix.size() + ReceiveMark.size() + TokenDigits + 1;
    while (QFile::encodeName(name).size() > MaxNameBytes - overhead)
        name.chop(name.size() >= 2 && name.at(name.size() - 1).isLowSurrogate() ? 2 : 1);
    const quint64 token = QRandomGenerator::global()->generate64();
    return target.left(slash + 1) + TemporaryCopyPrefix + ReceiveMark +
           QStringLiteral("%1-").arg(token, TokenDigits, 16, QLatin1Char('0')) + name;
}

bool isTemporaryName(const QString &name)
{
    static const QRegularExpression pattern(QRegularExpression::escape(TemporaryCopyPrefix + ReceiveMark) +
                                            QStringLiteral("[0-9a-f]{16}-"));
    return pattern.match(name, 0, QRegularExpression::NormalMatch, QRegularExpression::AnchoredMatchOption)
        .hasMatch();
}

int removeStale(const QString &root)
{
    if (!PathGuard::isUsableRoot(root))
        return 0;
    int removed = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (!isTemporaryName(it.fileName()) || it.fileInfo().isSymLink())
            continue;
        if (QFile::remove(it.filePath())) {
            LOG_DEBUG << "removed a stale received file" << it.filePath();
            ++removed;
        } else {
            LOG_WARNING << "cannot remove the stale received file" << it.filePath();
        }
    }
    return removed;
}

} // namespace ReceivedNames
