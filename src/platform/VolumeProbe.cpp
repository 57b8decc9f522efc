#include "platform/VolumeProbe.h"

#include "core/LogDevice.h"
#include "core/TempNames.h"
#include "platform/MountTable.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QSet>

#include <atomic>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace VolumeProbe {

namespace {

constexpr quint32 MsdosMagic = 0x4d44u;
constexpr quint32 ExfatMagic = 0x2011BAB0u;
constexpr quint32 FuseMagic = 0x65735546u;
constexpr quint32 NtfsMagic = 0x5346544eu;  // ntfs
constexpr quint32 Ntfs3Magic = 0x7366746eu; // ntfs3
constexpr qint64 Fat32Largest = (qint64(1) << 32) - 1;

// An odd second with a part of it that every step divides differently.
constexpr qint64 StampSecond = 1600000001;
constexpr long StampNsec = 123456789;

QMutex answersLock;
QHash<QString, Answer> answers;
// The devices of volumes whose rename stamps the time, and whether any is
// known (read without the lock by every publish of a copy).
QSet<quint64> stampingDevices;
std::atomic<bool> anyStamping{false};

// The file system's type as the mount table names it ("fuse.fusefat",
// "fuseblk", "vfat"), for the volume of device.
QString mountType(dev_t device)
{
    const QString id = QStringLiteral("%1:%2").arg(major(device)).arg(minor(device));
    const auto table = MountInfoCache::current();
    for (const MountInfoEntry &e : table->entries) {
        if (e.deviceId == id)
            return e.fileSystem;
    }
    return QString();
}

// What the type alone tells, for a volume the probe cannot write.
Answer guess(quint32 type, const QString &mounted)
{
    Answer a;
    const QString sub = mounted.mid(mounted.indexOf(QLatin1Char('.')) + 1);
    const bool fat = type == MsdosMagic || (type == FuseMagic && sub.contains(QLatin1String("fat")) &&
                                            !sub.contains(QLatin1String("exfat")));
    const bool exfat = type == ExfatMagic || (type == FuseMagic && sub.contains(QLatin1String("exfat")));
    if (fat || exfat) {
        a.foldsCase = true;
        a.windowsNamesOnly = true;
        a.localTimes = true;
    }
    if (fat) {
        a.keepsSubSecond = false;
        a.secondsStep = 2;
        a.largestFile = Fat32Largest;
    }
    // What a daemon in user space keeps is its own affair until probed.
    if (type == FuseMagic)
        a.keepsSubSecond = false;
    return a;
}

bool needsProbe(quint32 type)
{
    switch (type) {
    case MsdosMagic:
    case ExfatMagic:
    case FuseMagic:
    case NtfsMagic:
    case Ntfs3Magic:
        return true;
    default:
        return false;
    }
}

QByteArray encoded(const QString &root, const QString &name)
{
    return QFile::encodeName(root + QLatin1Char('/') + name);
}

// Whether a file of this name can be made in root; it is removed again.
bool takesName(const QString &root, const QString &finalName)
{
    const QByteArray path = encoded(root, temporaryCopyName(finalName));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(path.constData());
    return true;
}

// hoursOff: the stamp read back whole hours off.
void probe(const QString &root, Answer &a, bool &hoursOff)
{
    const QString name = temporaryCopyName(QStringLiteral("VolumeProbe"));
    const QByteArray path = encoded(root, name);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const struct timespec times[2] = {{StampSecond, StampNsec}, {StampSecond, StampNsec}};
    const bool stamped = ::futimens(fd, times) == 0;
    ::close(fd);
    struct stat st;
    if (stamped && ::stat(path.constData(), &st) == 0) {
        a.probed = true;
        // fusefat stores a stamp's fields in UTC and reads them back as local
        // time: outside UTC the stamp reads whole hours off, and only the rest
        // tells the step (a volume that does so keeps local times).
        const qint64 off = qint64(st.st_mtim.tv_sec) - StampSecond;
        const qint64 hours = (off + (off < 0 ? -1800 : 1800)) / 3600;
        hoursOff = hours != 0 && qAbs(hours) <= 26;
        const qint64 second = StampSecond + (hoursOff ? off - hours * 3600 : off);
        a.secondsStep = second == StampSecond - 1 ? 2 : 1;
        a.keepsSubSecond = second == StampSecond && st.st_mtim.tv_nsec != 0;
        struct stat other;
        // The name is fresh, so nothing else can stand under its other case;
        // a daemon in user space may number the entry anew for each name.
        a.foldsCase = ::stat(encoded(root, name.toUpper()).constData(), &other) == 0;
        const QByteArray renamed = encoded(root, temporaryCopyName(QStringLiteral("VolumeProbe")));
        if (::rename(path.constData(), renamed.constData()) == 0) {
            a.renameStampsTime =
                ::stat(renamed.constData(), &other) == 0 && other.st_mtim.tv_sec != st.st_mtim.tv_sec;
            ::unlink(renamed.constData());
        } else {
            ::unlink(path.constData());
        }
    } else {
        ::unlink(path.constData());
    }
    if (!a.probed)
        return;
    a.windowsNamesOnly = !takesName(root, QStringLiteral("a:b?"));
    a.asciiNamesOnly = !takesName(root, QString::fromUtf8("\xc3\xa9t\xc3\xa9"));
}

} // namespace

Answer of(const QString &root)
{
    const QByteArray path = QFile::encodeName(root);
    struct statfs fs;
    struct stat st;
    if (::statfs(path.constData(), &fs) != 0 || ::stat(path.constData(), &st) != 0)
        return Answer();
    const quint32 type = quint32(fs.f_type);
    if (!needsProbe(type))
        return Answer();
    const QString key = QStringLiteral("%1:%2:%3").arg(quint64(st.st_dev)).arg(quint64(st.st_ino)).arg(root);
    {
        QMutexLocker lock(&answersLock);
        const auto it = answers.constFind(key);
        if (it != answers.cend())
            return *it;
    }
    const QString mounted = type == FuseMagic ? mountType(st.st_dev) : QString();
    Answer a = guess(type, mounted);
    const qint64 largest = a.largestFile;
    const bool localTimes = a.localTimes;
    bool hoursOff = false;
    probe(root, a, hoursOff);
    // Neither shows in a probe of one file in UTC; a FAT-like volume (case
    // folded, Windows names, no part of the second) keeps local times as FAT
    // does.
    a.largestFile = largest;
    a.localTimes = localTimes || hoursOff || a.secondsStep > 1 ||
                   (a.foldsCase && a.windowsNamesOnly && !a.keepsSubSecond);
    LOG_INFO << "volume of" << root << (a.probed ? "probed:" : "not probed, by its type" + mounted + ":")
             << (a.foldsCase ? "folds case," : "keeps case,")
             << (a.windowsNamesOnly ? "Windows names," : "any name,")
             << (a.asciiNamesOnly ? "ASCII only," : "")
             << (a.keepsSubSecond ? "parts of seconds," : "whole seconds,") << "steps of" << a.secondsStep
             << (a.renameStampsTime ? ", a rename stamps the time" : "");
    if (a.probed) {
        QMutexLocker lock(&answersLock);
        answers.insert(key, a);
        if (a.renameStampsTime) {
            stampingDevices.insert(quint64(st.st_dev));
            anyStamping = true;
        }
    }
    return a;
}

bool outsideFatRange(qint64 second)
{
    // 1980-01-01 and 2107-12-31 23:59:59 UTC, 14 hours inside each.
    constexpr qint64 First = 315532800 + 14 * 3600;
    constexpr qint64 Last = 4354819199 - 14 * 3600;
    return second < First || second > Last;
}

bool mayStoreAs(qint64 second, qint64 listed)
{
    constexpr qint64 First = 315532800; // 1980-01-01
    constexpr qint64 Last = 4354819199; // 2107-12-31 23:59:59
    // The listed time is one the volume holds, in whatever zone.
    if (!outsideFatRange(second) || listed < First - 14 * 3600 || listed > Last + 14 * 3600)
        return false;
    // Whole hours apart (another zone), give or take FAT's 2-second step.
    auto near = [](qint64 a, qint64 b) {
        const qint64 diff = a - b;
        const qint64 rest = ((diff % 3600) + 3600) % 3600;
        return qAbs(diff) <= 26 * 3600 + 2 && (rest <= 2 || rest >= 3600 - 2);
    };
    if (near(listed, second < (First + Last) / 2 ? First : Last))
        return true;
    const QDateTime utc = QDateTime::fromSecsSinceEpoch(second, Qt::UTC);
    for (int k = 1; k <= 4; ++k) {
        const QDateTime wrapped = utc.addYears(second < (First + Last) / 2 ? 128 * k : -128 * k);
        if (near(listed, wrapped.toSecsSinceEpoch()))
            return true;
    }
    return false;
}

bool renameStampsTime(int dirFd)
{
    if (!anyStamping.load())
        return false;
    struct stat st;
    if (::fstat(dirFd, &st) != 0)
        return false;
    QMutexLocker lock(&answersLock);
    return stampingDevices.contains(quint64(st.st_dev));
}

} // namespace VolumeProbe
