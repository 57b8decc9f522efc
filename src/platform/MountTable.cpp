#include "platform/MountTable.h"

#include "platform/UsbSerial.h"

#include <QHash>
#include <QSocketNotifier>

namespace {

QString withTrailingSlash(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

bool isOctal(char c)
{
    return c >= '0' && c <= '7';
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
        entry.fileSystem = unescape(fields.at(separator + 1));
        entry.source = unescape(fields.at(separator + 2));
        entries.append(entry);
    }
    return entries;
}

QList<MountInfoEntry> MountTable::visibleMounts() const
{
    QFile file(mountInfoPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // /proc files report no size: read to the end, not by size.
    const QList<MountInfoEntry> all = parse(file.readAll());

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
