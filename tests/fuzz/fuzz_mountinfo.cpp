// The kernel's mount table as MountTable reads it (MountTable::parse). Any
// bytes: each line gives at most one entry, the one it gives read alone, in
// the order of the lines; each entry has an absolute, clean mount point
// without a trailing "/" (but "/"), and every field unescapes as this target
// decodes it. A line in the kernel's own form (two ids, "major:minor", an
// absolute root and mount point, the options, optional fields, "-" and the
// three fields after it) gives exactly the entry its fields say, as this
// target decodes them (the kernel's octal escapes of a space, a tab, a
// newline and a backslash), not as the reader's own unescaping would. And
// fields of any bytes, escaped here as the kernel escapes them and put into
// a line of its form, come back from the reader as they were.

#include "FuzzTarget.h"

#include "platform/MountTable.h"

#include <QDir>
#include <QFile>

namespace {

bool isOctalDigit(char c)
{
    return c >= '0' && c <= '7';
}

// A field of the table as the kernel wrote it: a backslash and three octal
// digits stand for one byte, anything else for itself.
QString decoded(const QByteArray &field)
{
    QByteArray bytes;
    int at = 0;
    while (at < field.size()) {
        const int escape = field.indexOf('\\', at);
        if (escape < 0 || escape + 3 >= field.size()) {
            bytes += field.mid(at);
            break;
        }
        bytes += field.mid(at, escape - at);
        const QByteArray digits = field.mid(escape + 1, 3);
        if (isOctalDigit(digits.at(0)) && isOctalDigit(digits.at(1)) && isOctalDigit(digits.at(2))) {
            bytes += char(digits.toInt(nullptr, 8));
            at = escape + 4;
        } else {
            bytes += '\\';
            at = escape + 1;
        }
    }
    return QFile::decodeName(bytes);
}

// What the kernel writes for a field of any bytes (show_mountinfo's
// mangle: a space, a tab, a newline and a backslash as octal escapes).
QByteArray escaped(const QByteArray &raw)
{
    QByteArray out;
    for (const char c : raw) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\')
            out += '\\' + QByteArray::number(uchar(c), 8).rightJustified(3, '0');
        else
            out += c;
    }
    return out;
}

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
    expected.root = decoded(fields.at(3));
    expected.mountPoint = decoded(fields.at(4));
    expected.fileSystem = decoded(fields.at(separator + 1));
    expected.source = decoded(fields.at(separator + 2));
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
        FUZZ_CHECK(MountTable::unescape(field) == decoded(field));

    // The input's bytes as four fields (cut at NUL bytes, which no field
    // holds), escaped and put into a line of the kernel's form.
    const QList<QByteArray> raw = text.split('\0');
    auto part = [&raw](int i) { return i < raw.size() ? raw.at(i) : QByteArray(); };
    const QByteArray root = '/' + part(0);
    const QByteArray mountPoint = '/' + part(1);
    const QByteArray fileSystem = part(2).isEmpty() ? QByteArray("ext4") : part(2);
    const QByteArray source = part(3).isEmpty() ? QByteArray("/dev/sda1") : part(3);
    const QByteArray line = "36 35 8:1 " + escaped(root) + ' ' + escaped(mountPoint) +
                            " rw,relatime shared:1 - " + escaped(fileSystem) + ' ' + escaped(source) + " rw";
    const QList<MountInfoEntry> made = MountTable::parse(line);
    const QString point = QFile::decodeName(mountPoint);
    if (QDir::cleanPath(point) == point) {
        FUZZ_CHECK(made.size() == 1);
        FUZZ_CHECK(made.first().deviceId == QLatin1String("8:1"));
        FUZZ_CHECK(made.first().root == QFile::decodeName(root));
        FUZZ_CHECK(made.first().mountPoint == point);
        FUZZ_CHECK(made.first().fileSystem == QFile::decodeName(fileSystem));
        FUZZ_CHECK(made.first().source == QFile::decodeName(source));
    }
    return 0;
}
