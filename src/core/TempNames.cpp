#include "core/TempNames.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>

#include <unistd.h>

namespace {

// The longest name the local file systems hold, in bytes.
constexpr int MaxNameBytes = 255;
// The prefix, 24 digits and the "-".
constexpr int TokenDigits = 24;
constexpr int OldTokenDigits = 16;

QByteArray bootId()
{
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

// The start time of process pid (clock ticks since the boot, the 22nd field
// of its stat line); empty when it cannot be read.
QByteArray startTimeOf(quint32 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray line = file.readAll();
    // The command name in parentheses may hold blanks and ")".
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return QByteArray();
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // Fields from the state on: the start time is the 20th of them.
    return fields.size() > 19 ? fields.at(19) : QByteArray();
}

quint32 checkOf(const QByteArray &boot, const QByteArray &startTime)
{
    const QByteArray digest =
        QCryptographicHash::hash(boot + '/' + startTime, QCryptographicHash::Sha256).left(4);
    return (quint32(quint8(digest[0])) << 24) | (quint32(quint8(digest[1])) << 16) |
           (quint32(quint8(digest[2])) << 8) | quint32(quint8(digest[3]));
}

} // namespace

bool temporaryWriterCheck(quint32 pid, quint32 *check)
{
    static const QByteArray boot = bootId();
    const QByteArray start = startTimeOf(pid);
    if (boot.isEmpty() || start.isEmpty())
        return false;
    *check = checkOf(boot, start);
    return true;
}

QString temporaryCopyName(const QString &finalName)
{
    // The random half comes from a generator of the calling thread's own,
    // seeded from the global one: copies on several threads each ask for a
    // name, and the global generator serves them one at a time under its
    // lock.
    thread_local QRandomGenerator names(QRandomGenerator::global()->generate());
    static const quint32 pid = quint32(::getpid());
    static const quint32 check = [] {
        quint32 value = 0;
        return temporaryWriterCheck(pid, &value) ? value : 0u;
    }();
    const QString token = QStringLiteral("%1%2%3-")
                              .arg(pid, 8, 16, QLatin1Char('0'))
                              .arg(check, 8, 16, QLatin1Char('0'))
                              .arg(names.generate(), 8, 16, QLatin1Char('0'));
    QString name = finalName;
    const int room = MaxNameBytes - TemporaryCopyPrefix.size() - token.size();
    while (QFile::encodeName(name).size() > room)
        name.chop(name.size() >= 2 && name.at(name.size() - 1).isLowSurrogate() ? 2 : 1);
    return TemporaryCopyPrefix + token + name;
}

bool temporaryCopyWriter(const QString &name, TemporaryWriter *writer)
{
    if (!isTemporaryCopyName(name))
        return false;
    const int at = TemporaryCopyPrefix.size();
    const int digits = name.size() > at + TokenDigits && name.at(at + TokenDigits) == QLatin1Char('-')
                           ? TokenDigits
                       : name.size() > at + OldTokenDigits && name.at(at + OldTokenDigits) == QLatin1Char('-')
                           ? OldTokenDigits
                           : 0;
    if (digits == 0)
        return false;
    bool ok = false;
    writer->pid = name.mid(at, 8).toUInt(&ok, 16);
    if (!ok)
        return false;
    writer->checked = digits == TokenDigits;
    if (writer->checked) {
        writer->check = name.mid(at + 8, 8).toUInt(&ok, 16);
        if (!ok)
            return false;
        name.mid(at + 16, 8).toUInt(&ok, 16);
    } else {
        name.mid(at + 8, 8).toUInt(&ok, 16);
    }
    return ok;
}
