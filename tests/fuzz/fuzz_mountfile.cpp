// The mount table read from a file (MountTable on a path): the volumes it
// lists, each with the USB serial lookup of its device, and whether each is
// mounted. Checks: every mount point is absolute, clean and ends in "/", is
// one the file names, is listed once (a trailing "/" in the file makes no
// second mount of one folder), and reads as mounted from the same table.

#include "FuzzTarget.h"

#include "platform/MountTable.h"

#include <QDir>
#include <QHash>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::application();
    const QByteArray text = Fuzz::bytes(data, size);
    const MountTable table(Fuzz::writeScratchFile(QStringLiteral("mountinfo"), text));
    const QList<MountedVolume> volumes = table.volumes();
    QHash<QString, int> named;
    for (const MountInfoEntry &entry : MountTable::parse(text))
        named.insert(entry.mountPoint == QLatin1String("/") ? entry.mountPoint
                                                            : entry.mountPoint + QLatin1Char('/'),
                     0);
    QHash<QString, int> listed;
    for (const MountedVolume &volume : volumes)
        ++listed[volume.mountPoint];
    for (const MountedVolume &volume : volumes) {
        const QString &point = volume.mountPoint;
        FUZZ_CHECK(point.startsWith(QLatin1Char('/')) && point.endsWith(QLatin1Char('/')));
        FUZZ_CHECK(point == QLatin1String("/") || QDir::cleanPath(point) + QLatin1Char('/') == point);
        FUZZ_CHECK(named.contains(point));
        FUZZ_CHECK(listed.value(point) == 1);
        FUZZ_CHECK(table.isMounted(volume));
    }
    return 0;
}
