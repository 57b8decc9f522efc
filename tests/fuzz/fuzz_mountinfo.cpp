// The kernel's mount table as MountTable reads it (MountTable::parse): any
// bytes give at most one entry per line, each with a "major:minor" device
// and an absolute, clean mount point without a trailing "/" (but "/"), and
// every field unescapes.

#include "FuzzTarget.h"

#include "platform/MountTable.h"

#include <QDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::application();
    const QByteArray text = Fuzz::bytes(data, size);
    const QList<MountInfoEntry> entries = MountTable::parse(text);
    FUZZ_CHECK(entries.size() <= text.count('\n') + 1);
    for (const MountInfoEntry &entry : entries) {
        // The kernel writes no NUL; a device field with one comes out cut at it.
        if (!text.contains('\0'))
            FUZZ_CHECK(entry.deviceId.contains(QLatin1Char(':')));
        FUZZ_CHECK(entry.mountPoint.startsWith(QLatin1Char('/')));
        FUZZ_CHECK(QDir::cleanPath(entry.mountPoint) == entry.mountPoint);
    }
    for (const QByteArray &field : text.split(' '))
        MountTable::unescape(field);
    return 0;
}
