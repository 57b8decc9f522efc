// The mount table read from a file (MountTable on a path): the volumes it
// lists, each with the USB serial lookup of its device, and whether each is
// mounted. Checks: every mount point ends in "/" and is one the file names,
// and a volume listed reads as mounted from the same table (unless another
// volume has the same mount point once the "/" is added, which only a file
// the kernel did not write can hold).

#include "FuzzTarget.h"

#include "platform/MountTable.h"

#include <QHash>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::application();
    const QByteArray text = Fuzz::bytes(data, size);
    const MountTable table(Fuzz::writeScratchFile(QStringLiteral("mountinfo"), text));
    const QList<MountedVolume> volumes = table.volumes();
    QHash<QString, int> named;
    for (const MountInfoEntry &entry : MountTable::parse(text))
        named.insert(entry.mountPoint.endsWith(QLatin1Char('/')) ? entry.mountPoint
                                                                 : entry.mountPoint + QLatin1Char('/'),
                     0);
    QHash<QString, int> listed;
    for (const MountedVolume &volume : volumes)
        ++listed[volume.mountPoint];
    for (const MountedVolume &volume : volumes) {
        FUZZ_CHECK(volume.mountPoint.endsWith(QLatin1Char('/')));
        FUZZ_CHECK(named.contains(volume.mountPoint));
        if (listed.value(volume.mountPoint) == 1)
            FUZZ_CHECK(table.isMounted(volume));
    }
    return 0;
}
