// The kernel's mount table as MountTable reads it (MountTable::parse). Any
// bytes: each line gives at most one entry, the one it gives read alone, in
// the order of the lines; each entry has an absolute, clean mount point
// without a trailing "/" (but "/"), and every field unescapes. A line in the
// kernel's own form (two ids, "major:minor", an absolute root and mount
// point, the options, optional fields, "-" and the three fields after it)
// gives exactly the entry its fields say.

#include "FuzzTarget.h"

#include "platform/MountTable.h"

#include <QDir>

namespace {

bool digits(const QByteArray &field)
{
    if (field.isEmpty())
        return false;
    for (const char c : field)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The entry a line in the kernel's form stands for; false for any other line.
bool kernelLine(const QByteArray &line, MountInfoEntry &expected)
{
    if (line.contains('\0'))
        return false;
    const QList<QByteArray> fields = line.split(' ');
    const int separator = fields.indexOf("-", 6);
    if (separator < 0 || fields.size() != separator + 4 || fields.contains(QByteArray()))
        return false;
    const QList<QByteArray> device = fields.at(2).split(':');
    if (!digits(fields.at(0)) || !digits(fields.at(1)) || device.size() != 2 || !digits(device.at(0)) ||
        !digits(device.at(1)))
        return false;
    expected.deviceId = QString::fromLatin1(fields.at(2));
    expected.root = MountTable::unescape(fields.at(3));
    expected.mountPoint = MountTable::unescape(fields.at(4));
    expected.fileSystem = MountTable::unescape(fields.at(separator + 1));
    expected.source = MountTable::unescape(fields.at(separator + 2));
    return expected.root.startsWith(QLatin1Char('/')) && expected.mountPoint.startsWith(QLatin1Char('/')) &&
           QDir::cleanPath(expected.mountPoint) == expected.mountPoint;
}

bool sameEntry(const MountInfoEntry &a, const MountInfoEntry &b)
{
    return a.deviceId == b.deviceId && a.root == b.root && a.mountPoint == b.mountPoint &&
           a.fileSystem == b.fileSystem && a.source == b.source;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::application();
    const QByteArray text = Fuzz::bytes(data, size);
    const QList<MountInfoEntry> entries = MountTable::parse(text);
    int at = 0;
    for (const QByteArray &line : text.split('\n')) {
        const QList<MountInfoEntry> alone = MountTable::parse(line);
        FUZZ_CHECK(alone.size() <= 1);
        MountInfoEntry expected;
        if (kernelLine(line, expected)) {
            FUZZ_CHECK(alone.size() == 1);
            FUZZ_CHECK(sameEntry(alone.first(), expected));
        }
        if (alone.isEmpty())
            continue;
        FUZZ_CHECK(at < entries.size());
        FUZZ_CHECK(sameEntry(entries.at(at), alone.first()));
        ++at;
    }
    FUZZ_CHECK(at == entries.size());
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
