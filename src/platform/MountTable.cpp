#include "platform/MountTable.h"

#include "platform/UsbSerial.h"

#include <QHash>
#include <QSocketNotifier>
#include <QVector>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString withTrailingSlash(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

bool isOctal(char c)
{
    return c >= '0' && c <= '7';
}

// A mount point as the kernel writes it: absolute, without "." or ".."
// segments or doubled slashes, and without a trailing "/" (but for "/"
// itself), which is taken off. A file the kernel did not write may hold a
// relative path, which would be read against the working folder, or "/a/"
// beside "/a", which would be two mounts of one folder. False to leave the
// line out.
bool cleanMountPoint(QString *point)
{
    if (!point->startsWith(QLatin1Char('/')))
        return false;
    while (point->size() > 1 && point->endsWith(QLatin1Char('/')))
        point->chop(1);
    if (*point == QLatin1String("/"))
        return true;
    const QVector<QStringRef> segments = point->splitRef(QLatin1Char('/'));
    for (int i = 1; i < segments.size(); ++i) {
        const QStringRef &segment = segments.at(i);
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }
    return true;
}

} // namespace

MountTable::MountTable(const QString &mountInfoPath) : mountInfoPath(mountInfoPath) {}

QString MountTable::unescape(const QByteArray &field)
{
    QByteArray bytes;
    bytes.reserve(field.size());
    for (int i = 0; i < field.size(); ++i) {
        if (field.at(i) == '\\' && i + 3 < field.size() && isOctal(field.at(i + 1)) &&
            isOctal(field.at(i + 2)) && isOctal(field.at(i + 3))) {
            bytes.append(char(((field.at(i + 1) - '0') << 6) | ((field.at(i + 2) - '0') << 3) |
                              (field.at(i + 3) - '0')));
            i += 3;
        } else {
            bytes.append(field.at(i));
        }
    }
    return QFile::decodeName(bytes);
}

QList<MountInfoEntry> MountTable::parse(const QByteArray &text)
{
    // id parent major:minor root mount-point options [optional fields...] - fstype source super-options
    QList<MountInfoEntry> entries;
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const int separator = fields.indexOf("-", 6);
        if (fields.size() < 6 || separator < 0 || separator + 2 >= fields.size() ||
            !fields.at(2).contains(':'))
            continue;
        MountInfoEntry entry;
        entry.deviceId = QString::fromLatin1(fields.at(2));
        entry.root = unescape(fields.at(3));
        entry.mountPoint = unescape(fields.at(4));
        if (!cleanMountPoint(&entry.mountPoint))
            continue;
        entry.fileSystem = unescape(fields.at(separator + 1));
        entry.source = unescape(fields.at(separator + 2));
        entries.append(entry);
    }
    return entries;
}

namespace {

// The whole file from its start; /proc files report no size, so it is read
// to the end, not by size.
bool readFromStart(int fd, QByteArray *text)
{
    text->clear();
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return false;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text->append(buffer, int(got));
    }
}

// The mount namespace of the process: an open table file keeps showing the
// namespace it was opened in (a process that moved to another one, as tests
// do, must open it again).
quint64 mountNamespace()
{
    struct stat st;
    return ::stat("/proc/self/ns/mnt", &st) == 0 ? quint64(st.st_ino) : 0;
}

} // namespace

std::shared_ptr<const MountInfoCache::Snapshot> MountInfoCache::current()
{
    static std::mutex mutex;
    static int fd = -1;
    static quint64 openedIn = 0;
    static std::shared_ptr<const Snapshot> last;
    std::lock_guard<std::mutex> lock(mutex);
    const quint64 space = mountNamespace();
    if (fd >= 0 && space != openedIn) {
        ::close(fd);
        fd = -1;
    }
    bool changed = !last || fd < 0;
    if (fd < 0) {
        fd = ::open(QFile::encodeName(MountTable::ownMountInfo()).constData(), O_RDONLY | O_CLOEXEC);
        openedIn = space;
    }
    if (!changed) {
        // The poll comes first: a change made after it is either in the
        // reading that follows or flagged at the next poll.
        struct pollfd p = {fd, POLLPRI, 0};
        const int ready = ::poll(&p, 1, 0);
        changed = ready < 0 || (p.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
    }
    if (!changed)
        return last;
    auto next = std::make_shared<Snapshot>();
    next->generation = last ? last->generation + 1 : 1;
    QByteArray text;
    if (fd >= 0 && readFromStart(fd, &text)) {
        next->readable = true;
        next->entries = MountTable::parse(text);
    } else if (fd >= 0) {
        // Opened again at the next call.
        ::close(fd);
        fd = -1;
    }
    last = next;
    return last;
}

QList<MountInfoEntry> MountTable::entries(const QString &path, bool *readable)
{
    if (path == ownMountInfo()) {
        const std::shared_ptr<const MountInfoCache::Snapshot> table = MountInfoCache::current();
        if (readable)
            *readable = table->readable;
        return table->entries;
    }
    QFile file(path);
    const bool opened = file.open(QIODevice::ReadOnly);
    if (readable)
        *readable = opened;
    return opened ? parse(file.readAll()) : QList<MountInfoEntry>();
}

QList<MountInfoEntry> MountTable::visibleMounts() const
{
    const QList<MountInfoEntry> all = entries(mountInfoPath);

    // A later mount on the same point hides the earlier one.
    QHash<QString, int> lastAt;
    for (int i = 0; i < all.size(); ++i)
        lastAt.insert(all.at(i).mountPoint, i);

    QList<MountInfoEntry> visible;
    for (int i = 0; i < all.size(); ++i) {
        // A bind mount of a subfolder shows part of a drive, not its root.
        if (lastAt.value(all.at(i).mountPoint) == i && all.at(i).root == QLatin1String("/"))
            visible.append(all.at(i));
    }
    return visible;
}

QList<MountedVolume> MountTable::volumes() const
{
    const UsbSerial serials;
    QList<MountedVolume> result;
    for (const MountInfoEntry &entry : visibleMounts()) {
        MountedVolume volume;
        volume.mountPoint = withTrailingSlash(entry.mountPoint);
        volume.deviceId = entry.deviceId;
        bool majorOk = false, minorOk = false;
        const unsigned major = entry.deviceId.section(QLatin1Char(':'), 0, 0).toUInt(&majorOk);
        const unsigned minor = entry.deviceId.section(QLatin1Char(':'), 1, 1).toUInt(&minorOk);
        if (majorOk && minorOk)
            volume.usbSerial = serials.forBlockDevice(major, minor);
        result.append(volume);
    }
    return result;
}

bool MountTable::isMounted(const MountedVolume &volume) const
{
    for (const MountInfoEntry &entry : visibleMounts()) {
        if (withTrailingSlash(entry.mountPoint) == volume.mountPoint)
            return entry.deviceId == volume.deviceId;
    }
    return false;
}

FixedVolumeSource::FixedVolumeSource(const QList<MountedVolume> &volumes) : list(volumes) {}

void FixedVolumeSource::setVolumes(const QList<MountedVolume> &volumes)
{
    QMutexLocker locker(&lock);
    list = volumes;
}

QList<MountedVolume> FixedVolumeSource::volumes() const
{
    QMutexLocker locker(&lock);
    return list;
}

bool FixedVolumeSource::isMounted(const MountedVolume &volume) const
{
    QMutexLocker locker(&lock);
    for (const MountedVolume &v : list) {
        if (v.mountPoint == volume.mountPoint && v.deviceId == volume.deviceId &&
            v.usbSerial == volume.usbSerial)
            return true;
    }
    return false;
}

MountTableWatcher::MountTableWatcher(QObject *parent, const QString &mountInfoPath)
    : QObject(parent), file(mountInfoPath)
{
    if (!file.open(QIODevice::ReadOnly))
        return;
    notifier = new QSocketNotifier(file.handle(), QSocketNotifier::Exception, this);
    connect(notifier, &QSocketNotifier::activated, this, &MountTableWatcher::changed);
}

bool MountTableWatcher::isWatching() const
{
    return notifier != nullptr;
}
