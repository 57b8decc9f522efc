/*
 * Takes the identity of a job's root folder (device, inode, file-system ids, flash drive), tells
 * whether a later identity means the same folder, and words the difference when it does not. Where
 * the ids cannot decide, holdingsOf counts how many recorded files still stand there as recorded.
 * RootIdentityStore keeps both roots of a job and the mount points below them in a small text
 * file, one line each, and read takes it whole or not at all. The udev answers are shared by all
 * callers behind a mutex.
 */
#include "core/RootIdentity.h"

#include "core/CheckedSave.h"
#include "core/LogDevice.h"
#include "core/RecordedVersion.h"
#include "core/USB.h"
#include "platform/MountTable.h"
#include "platform/VolumeProbe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QUrl>

#include <QCoreApplication>
#include <QDateTime>

#include <algorithm>
#include <cstring>
#include <libudev.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

namespace {

// Gives "major:minor", such as "8:17", the form ofFlashDrive compares with the volume's deviceId.
QString deviceText(quint64 device)
{
    return QStringLiteral("%1:%2").arg(major(dev_t(device))).arg(minor(dev_t(device)));
}

// The file holds a few lines; anything larger is not ours.
constexpr qint64 MaxStoreBytes = 1 << 20;
const QByteArray StoreMagic("tandrel-roots 1");

// Percent encoding turns blanks and line ends into codes, "my disk" into "my%20disk", so a value
// cannot break the split into lines and fields. The "-" keeps an empty text from leaving an empty
// field.
QByteArray field(const QString &text)
{
    return text.isEmpty() ? QByteArray("-") : QUrl::toPercentEncoding(text);
}

bool readField(const QByteArray &bytes, QString *text)
{
    // field() never writes an empty field, so one found here means a damaged line.
    if (bytes.isEmpty())
        return false;
    *text = bytes == "-" ? QString() : QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
    return true;
}

// The order of the fields is the file format: readIdentity picks them by position, so a new one
// belongs at the end, with its count accepted there.
QByteArray identityLine(const char *side, const RootIdentity &id)
{
    return QByteArray(side) + ' ' + QByteArray::number(id.device) + ' ' + QByteArray::number(id.inode) + ' ' +
           field(id.driveSerial) + ' ' + field(id.mountDevice) + ' ' + field(id.fileSystemUuid) + ' ' +
           field(id.fileSystemId) + '\n';
}

// A line of five fields was written before the file system was kept.
bool readIdentity(const QList<QByteArray> &fields, RootIdentity *id)
{
    if (fields.size() != 5 && fields.size() != 7)
        return false;
    bool deviceOk = false, inodeOk = false;
    id->device = fields.at(1).toULongLong(&deviceOk);
    id->inode = fields.at(2).toULongLong(&inodeOk);
    // On false the identity may be half filled; read then resets both roots through its fail
    // helper.
    return deviceOk && inodeOk && readField(fields.at(3), &id->driveSerial) &&
           readField(fields.at(4), &id->mountDevice) &&
           (fields.size() == 5 ||
            (readField(fields.at(5), &id->fileSystemUuid) && readField(fields.at(6), &id->fileSystemId)));
}

// The UUID udev read from the block device's file system, when the device
// is one udev knows (not a tmpfs, an overlay or a container without udev).
// A pass takes the identity between copies and an automatic job at every
// heartbeat, so the answer is kept while the mount table stays as it was: a
// mounted device gets another file system only once it was unmounted (a
// disk formatted again, a loop device given another image). A minute at
// most, for a udev that learnt the UUID late.
QString udevFileSystemUuid(dev_t device)
{
    struct Known
    {
        QString uuid;
        qint64 at = 0;
        quint64 table = 0;
    };
    static std::mutex mutex;
    static QHash<quint64, Known> known;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const quint64 table = MountInfoCache::current()->generation;
    {
        // The lock covers the look-up but not the udev query below. Two threads may therefore both
        // ask for one device; the later insert simply replaces the earlier.
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = known.constFind(quint64(device));
        if (it != known.cend() && it->table == table && now - it->at < 60000)
            return it->uuid;
    }
    struct udev *context = udev_new();
    if (!context)
        return QString();
    QString uuid;
    struct udev_device *d = udev_device_new_from_devnum(context, 'b', device);
    if (d) {
        // The text belongs to the udev device, so it is copied into uuid before the unref.
        const char *value = udev_device_get_property_value(d, "ID_FS_UUID");
        if (value && *value)
            uuid = QString::fromUtf8(value);
        udev_device_unref(d);
    }
    udev_unref(context);
    std::lock_guard<std::mutex> lock(mutex);
    // Devices of an older table are of no use any more.
    for (auto it = known.begin(); it != known.end();)
        it = it->table == table ? std::next(it) : known.erase(it);
    // An empty answer is kept too, so a device without a UUID does not cost a udev query on each
    // call.
    known.insert(quint64(device), Known{uuid, now, table});
    return uuid;
}

// The statfs id as 16 hex digits: the words 0x1a and 0x2 give "0000001a00000002". Empty when the
// call fails or both words are zero, which counts as no id known, so that two file systems without
// an id are not taken for the same.
QString fileSystemIdOf(const QString &path)
{
    struct statfs fs;
    if (::statfs(QFile::encodeName(path).constData(), &fs) != 0)
        return QString();
    quint32 words[2];
    static_assert(sizeof(words) == sizeof(fs.f_fsid), "fsid holds two words");
    memcpy(words, &fs.f_fsid, sizeof(words));
    if (words[0] == 0 && words[1] == 0)
        return QString();
    return QStringLiteral("%1%2")
        .arg(words[0], 8, 16, QLatin1Char('0'))
        .arg(words[1], 8, 16, QLatin1Char('0'));
}

// Which of the two ids both identities know: the UUID first, then the
// statfs id; -1 other, 1 same, 0 neither known to both.
int sameFileSystem(const RootIdentity &a, const RootIdentity &b)
{
    // Two known UUIDs settle it even if the statfs ids say otherwise. If just one side has a UUID,
    // the statfs ids are asked instead.
    if (!a.fileSystemUuid.isEmpty() && !b.fileSystemUuid.isEmpty())
        return a.fileSystemUuid == b.fileSystemUuid ? 1 : -1;
    if (!a.fileSystemId.isEmpty() && !b.fileSystemId.isEmpty())
        return a.fileSystemId == b.fileSystemId ? 1 : -1;
    return 0;
}

} // namespace

// stat follows links, so a root reached through a link gets the identity of the folder behind it.
// A path that is empty, cannot be looked at or is no folder gives an identity with nothing filled
// in.
RootIdentity RootIdentity::of(const QString &path)
{
    RootIdentity id;
    struct stat st;
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return id;
    id.device = quint64(st.st_dev);
    id.inode = quint64(st.st_ino);
    // Major 0 stands for no block device, so there is nothing to ask udev by; the statfs id may
    // still tell such file systems apart.
    if (major(st.st_dev) != 0)
        id.fileSystemUuid = udevFileSystemUuid(st.st_dev);
    id.fileSystemId = fileSystemIdOf(path);
    return id;
}

RootIdentity RootIdentity::ofFlashDrive(const QString &path, const QString &serial)
{
    MountedVolume volume;
    if (serial.isEmpty() || !USB::volume(serial, &volume))
        return RootIdentity();
    RootIdentity id = of(path);
    // The mount folder can exist while the drive is mounted elsewhere or not at all. If the path
    // lies on 8:2 and the drive is 8:17, the result is an empty identity rather than that of a
    // folder on the wrong disk.
    if (!id.isValid() || deviceText(id.device) != volume.deviceId) {
        if (id.isValid())
            LOG_WARNING << "folder" << path << "is not on the drive" << serial << volume.deviceId;
        return RootIdentity();
    }
    id.driveSerial = serial;
    id.mountDevice = volume.deviceId;
    return id;
}

// For a folder on no flash drive the inode must match, and then the file system. For one on a
// drive the serial decides, and neither inode nor file system is compared; onOtherFileSystem
// answers the latter separately.
bool RootIdentity::sameFolder(const RootIdentity &now) const
{
    if (!isValid() || !now.isValid() || driveSerial != now.driveSerial)
        return false;
    if (driveSerial.isEmpty()) {
        if (inode != now.inode)
            return false;
        const int same = sameFileSystem(*this, now);
        // The device number is a fallback for when no id is known to both. With equal UUIDs a disk
        // that moved from 8:1 to 8:17 still counts as the same.
        return same != 0 ? same > 0 : device == now.device;
    }
    // ofFlashDrive already vouched that the folder lies on the drive.
    return !now.mountDevice.isEmpty();
}

// True when the ids leave the question open: no drive, no file-system id known to both, and device
// numbers that may differ through a mere remount. The inode is not looked at, so this can hold for
// quite different folders.
bool RootIdentity::toldByHoldingsOnly(const RootIdentity &now) const
{
    // A device of major 0 is numbered anew at each mount, a block device is not.
    return isValid() && now.isValid() && driveSerial.isEmpty() && now.driveSerial.isEmpty() &&
           device != now.device && major(dev_t(device)) == 0 && major(dev_t(now.device)) == 0 &&
           sameFileSystem(*this, now) == 0;
}

// Needs a UUID on both sides; with one missing the answer is false, which means "not known to
// differ". The serial in now is not compared here.
bool RootIdentity::onOtherFileSystem(const RootIdentity &now) const
{
    return !driveSerial.isEmpty() && !fileSystemUuid.isEmpty() && !now.fileSystemUuid.isEmpty() &&
           fileSystemUuid != now.fileSystemUuid;
}

RootHoldings holdingsOf(const QString &root, const FileEntryList &files, int limit)
{
    RootHoldings holdings;
    QStringList paths;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (it->state != Deleted && it->modified.isValid())
            paths << it.key();
    }
    // Sorted so that a limit picks the same paths for the same table, whatever order the container
    // yields.
    std::sort(paths.begin(), paths.end());
    const QString base = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    // A time is compared as the volume keeps it, as its scan does: FAT holds
    // the even second below, and FAT and exFAT keep local times, so after a
    // change of the zone or of summer time every file reads whole hours off
    // its record (a time outside their range, clamped or wrapped). Taken for
    // other files, the folder would be refused as another one, or a flash
    // drive said to be formatted again. Probed only once a time differs.
    std::optional<VolumeProbe::Answer> volume;
    auto heldAsKept = [&](qint64 recorded, qint64 listed) {
        if (!volume)
            volume = VolumeProbe::of(root);
        // With a step of 2, a recorded 101 is kept as 100 and so matches a listed 100. On a volume
        // with local times a recorded 3700 also matches a listed 100, one hour off.
        const int step = volume->secondsStep;
        return keptSecond(recorded, step) == keptSecond(listed, step) ||
               (volume->localTimes &&
                (wholeHoursApart(keptSecond(recorded, step), keptSecond(listed, step)) ||
                 (VolumeProbe::outsideFatRange(recorded) && VolumeProbe::mayStoreAs(recorded, listed))));
    };
    for (const QString &relPath : qAsConst(paths)) {
        if (holdings.looked == limit)
            break;
        // Counted before the file is looked at, so a missing file, a folder in its place or
        // another size adds to looked but not to asRecorded.
        ++holdings.looked;
        const FileEntry &entry = *files.constFind(relPath);
        struct stat st;
        // lstat takes a link as itself, so a link is not judged by the file it points to.
        if (::lstat(QFile::encodeName(base + relPath).constData(), &st) != 0 || S_ISDIR(st.st_mode) ||
            qint64(st.st_size) != entry.size)
            continue;
        const qint64 recorded = entry.modified.toSecsSinceEpoch();
        const qint64 listed = qint64(st.st_mtim.tv_sec);
        // The plain comparison comes first, which spares the volume probe while times agree
        // exactly.
        if (listed == recorded || heldAsKept(recorded, listed))
            ++holdings.asRecorded;
    }
    return holdings;
}

// Stricter than sameFolder: a new device number or mount device makes two identities unequal even
// where they still mean the same folder.
bool RootIdentity::operator==(const RootIdentity &other) const
{
    return device == other.device && inode == other.inode && driveSerial == other.driveSerial &&
           mountDevice == other.mountDevice && fileSystemUuid == other.fileSystemUuid &&
           fileSystemId == other.fileSystemId;
}

QString RootIdentity::describe() const
{
    QString text = QStringLiteral("device %1 inode %2").arg(deviceText(device)).arg(inode);
    if (!fileSystemUuid.isEmpty())
        text += QStringLiteral(" file system UUID %1").arg(fileSystemUuid);
    if (!fileSystemId.isEmpty())
        text += QStringLiteral(" file system id %1").arg(fileSystemId);
    if (!driveSerial.isEmpty())
        text += QStringLiteral(" on drive %1 mounted from %2").arg(driveSerial, mountDevice);
    return text;
}

// Empty when the folder is the same. The tests go from the broadest cause to the narrowest and
// lean on one another, so their order matters: each text is true only because the earlier cases
// are ruled out.
QString RootIdentity::whatChanged(const RootIdentity &now) const
{
    auto tr = [](const char *text) { return QCoreApplication::translate("RootIdentity", text); };
    if (sameFolder(now))
        return QString();
    if (!now.isValid())
        return tr("There is no folder there now.");
    if (driveSerial != now.driveSerial)
        return now.driveSerial.isEmpty() ? tr("It is no longer on the flash drive %1.").arg(driveSerial)
                                         : tr("It now lies on the flash drive %1.").arg(now.driveSerial);
    // Both serials are equal and not empty here; for two valid identities sameFolder then fails
    // only over an empty mountDevice in now.
    if (!driveSerial.isEmpty())
        return tr("The flash drive is not mounted.");
    const int same = sameFileSystem(*this, now);
    if (same < 0) {
        // Repeats the choice sameFileSystem made, so the text shows the id that decided.
        const bool byUuid = !fileSystemUuid.isEmpty() && !now.fileSystemUuid.isEmpty();
        return tr("It lies on another file system (%1 %2, at the last sync %3).")
            .arg(byUuid ? tr("UUID") : tr("file-system id"), byUuid ? now.fileSystemUuid : now.fileSystemId,
                 byUuid ? fileSystemUuid : fileSystemId);
    }
    // Must stand before the device test below, which would also be true in this case. The files
    // are not looked at here: the words about them rely on the caller having counted them.
    if (toldByHoldingsOnly(now))
        return tr("It lies on a file system that tells its folders apart by no id (a user-space file system, "
                  "mounted again as device %1, at the last sync %2), and it does not hold the files of the "
                  "last sync.")
            .arg(deviceText(now.device), deviceText(device));
    if (same == 0 && device != now.device)
        return tr("It lies on another device (%1, at the last sync %2).")
            .arg(deviceText(now.device), deviceText(device));
    // File system or device agree by now, so what is left for two valid identities is the inode.
    return tr("It is another folder on the same file system (made anew: inode %1, at the last sync %2).")
        .arg(now.inode)
        .arg(inode);
}

// The mount lists compare in order; mountPointsBelow returns them sorted, so the order of the
// mount table makes no difference.
bool JobRoots::operator==(const JobRoots &other) const
{
    return source == other.source && destination == other.destination && sourceMounts == other.sourceMounts &&
           destinationMounts == other.destinationMounts;
}

namespace RootIdentityStore {

QString pathFor(const QString &stateFile)
{
    return stateFile + QLatin1String(".roots");
}

// False has two meanings, told apart by error: left empty, there is no file yet; with a text, the
// file is there but cannot be used. In both cases roots ends up empty.
bool read(const QString &path, JobRoots *roots, QString *error)
{
    *roots = JobRoots();
    auto fail = [&](const QString &why) {
        *roots = JobRoots();
        if (error)
            *error = why;
        LOG_ERROR << "root identities" << path << why;
        return false;
    };
    if (error)
        error->clear();
    QFile file(path);
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    if (file.size() > MaxStoreBytes)
        return fail(QStringLiteral("too large"));
    // One byte more than allowed is asked for, so a file that grew after the size check is still
    // noticed.
    const QByteArray bytes = file.read(MaxStoreBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > MaxStoreBytes)
        return fail(file.errorString());
    if (!bytes.endsWith('\n'))
        return fail(QStringLiteral("cut short"));
    QList<QByteArray> lines = bytes.split('\n');
    // The final line end leaves an empty piece after the split, which is no line.
    lines.removeLast();
    if (lines.isEmpty() || lines.first() != StoreMagic)
        return fail(QStringLiteral("not a file of root identities"));
    bool haveSource = false, haveDestination = false;
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).split(' ');
        const QByteArray &kind = fields.first();
        // A second source line fails this test, fits none of the other branches and is refused as
        // damaged, so it cannot replace the first. The same goes for destination.
        if (kind == "source" && !haveSource) {
            haveSource = readIdentity(fields, &roots->source);
            if (!haveSource)
                return fail(QStringLiteral("damaged line %1").arg(i + 1));
        } else if (kind == "destination" && !haveDestination) {
            haveDestination = readIdentity(fields, &roots->destination);
            if (!haveDestination)
                return fail(QStringLiteral("damaged line %1").arg(i + 1));
        } else if ((kind == "source-mount" || kind == "destination-mount") && fields.size() == 2) {
            QString rel;
            // "-" reads back as an empty text, which names no folder below the root.
            if (!readField(fields.at(1), &rel) || rel.isEmpty())
                return fail(QStringLiteral("damaged line %1").arg(i + 1));
            (kind == "source-mount" ? roots->sourceMounts : roots->destinationMounts).append(rel);
        } else {
            return fail(QStringLiteral("damaged line %1").arg(i + 1));
        }
    }
    if (!haveSource || !haveDestination)
        return fail(QStringLiteral("a root is missing"));
    return true;
}

// Both root lines are written whatever the identities hold, since read refuses a file that lacks
// one.
bool write(const QString &path, const JobRoots &roots, QString *error)
{
    QByteArray bytes = StoreMagic + '\n';
    bytes += identityLine("source", roots.source);
    bytes += identityLine("destination", roots.destination);
    for (const QString &rel : roots.sourceMounts)
        bytes += "source-mount " + field(rel) + '\n';
    for (const QString &rel : roots.destinationMounts)
        bytes += "destination-mount " + field(rel) + '\n';

    QString why;
    if (!CheckedSave::writeFile(path, bytes, &why)) {
        if (error)
            *error = why;
        LOG_ERROR << "could not write the root identities" << path << why;
        return false;
    }
    return true;
}

// A file that is not there counts as removed.
bool remove(const QString &path)
{
    return !QFile::exists(path) || QFile::remove(path);
}

} // namespace RootIdentityStore

// Lists the mount points strictly below folder, relative to it. The folder is resolved first
// because the mount table names real paths; one that does not exist gives an empty list.
QStringList mountPointsBelow(const QString &folder, const QString &mountInfo)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty())
        return {};
    // The closing slash keeps "/mnt/ab" from passing as below "/mnt/a". For "/" it is already
    // there.
    const QString prefix = canonical == QLatin1String("/") ? canonical : canonical + QLatin1Char('/');
    QStringList below;
    for (const MountInfoEntry &entry : MountTable::entries(mountInfo)) {
        // With "/mnt/a", the entry "/mnt/a/usb/x" gives "usb/x". The size test matters for "/",
        // whose own entry equals the prefix and would give an empty name.
        if (entry.mountPoint.startsWith(prefix) && entry.mountPoint.size() > prefix.size())
            below.append(entry.mountPoint.mid(prefix.size()));
    }
    std::sort(below.begin(), below.end());
    // unique drops only neighbours, hence the sort before it; two mounts stacked on one folder are
    // listed once.
    below.erase(std::unique(below.begin(), below.end()), below.end());
    return below;
}
