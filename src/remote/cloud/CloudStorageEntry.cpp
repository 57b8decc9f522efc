/*
 * Packs revisions into a fixed-size value and back into text, fills the plain entry records and
 * converts cloud time stamps. A text of the wrong form raises no error: it becomes an empty
 * revision or a null time, which the caller has to test for.
 */
#include "remote/cloud/CloudStorageEntry.h"

#include <QStringList>

#include <cstring>

namespace {

int hexDigit(QChar c)
{
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        return c.unicode() - '0';
    if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        return c.unicode() - 'a' + 10;
    return -1;
}

} // namespace

CloudRevision CloudRevision::fromText(const QString &text)
{
    CloudRevision revision;
    if (text.isEmpty() || text.size() > MaxDigits)
        return revision;
    for (int i = 0; i < text.size(); ++i) {
        const int digit = hexDigit(text.at(i));
        // A fresh value drops the digits packed so far, so a bad text never leaves half a
        // revision.
        if (digit < 0)
            return CloudRevision();
        // The first digit of a pair takes the high half: "1af" packs to 0x1a, 0xf0 with a digit
        // count of 3. The OR relies on the bytes starting at zero.
        revision.packed[i / 2] |= quint8(i % 2 == 0 ? digit << 4 : digit);
    }
    revision.digits = quint8(text.size());
    return revision;
}

QString CloudRevision::text() const
{
    static const char hex[] = "0123456789abcdef";
    QString out(digits, Qt::Uninitialized);
    for (int i = 0; i < digits; ++i)
        out[i] = QLatin1Char(hex[i % 2 == 0 ? packed[i / 2] >> 4 : packed[i / 2] & 15]);
    return out;
}

bool CloudRevision::operator==(const CloudRevision &other) const
{
    // Unused bytes stay zero, so the whole array can be compared; the digit count tells "1a" from
    // "1a0", which pack alike.
    return digits == other.digits && memcmp(packed, other.packed, sizeof packed) == 0;
}

CloudStorageEntry::CloudStorageEntry(const QString &name, const QString &path, const QDateTime &modified,
                                     const qint64 &size, const CloudStorageEntryType::Value &type,
                                     const CloudRevision &revision)
    : entryName(name), entryPath(path), entryType(type), entrySize(size), modified(modified), rev(revision)
{
}

CloudStorageEntry::CloudStorageEntry(const QString &name, const QString &path,
                                     const CloudStorageEntryType::Value &type)
    : entryName(name), entryPath(path), entryType(type)
{
}

CloudStorageEntry::CloudStorageEntry(const QString &name, const CloudStorageEntryType::Value &type)
    : entryName(name), entryType(type)
{
}

CloudStorageEntry::~CloudStorageEntry() = default;

bool CloudStorageEntry::exists() const
{
    return entryExists;
}

QString CloudStorageEntry::typeName() const
{
    return cloudEntryTypeName(entryType);
}

bool CloudStorageEntry::sameEntry(const CloudStorageEntry &other) const
{
    return entryName == other.entryName && entryType == other.entryType;
}

QString CloudStorageEntry::parentPath() const
{
    // "/a/b.txt" splits into "", "a" and "b.txt"; without the last part the join gives "/a", then
    // "/a/". For "/a" the result is "/".
    QStringList parts = entryPath.split(QLatin1Char('/'));
    parts.removeLast();
    return parts.join(QLatin1Char('/')) + QLatin1Char('/');
}

QString cloudEntryTypeName(int type)
{
    switch (type) {
    case CloudStorageEntryType::File:
        return QStringLiteral("File");
    case CloudStorageEntryType::Directory:
        return QStringLiteral("Directory");
    default:
        return QStringLiteral("Unknown");
    }
}

QDateTime parseCloudDateTime(const QString &text)
{
    // The length is tested first, which makes positions 10 and 19 valid to read. Fractions of a
    // second fail here.
    if (text.size() != 20 || text.at(10) != QLatin1Char('T') || text.at(19) != QLatin1Char('Z'))
        return QDateTime();
    const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(text.mid(11, 8), QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    return QDateTime(date, time, Qt::UTC);
}

QString formatCloudDateTime(const QDateTime &time)
{
    if (!time.isValid())
        return QString();
    // The quoted Z is literal text, so the time must be converted to UTC first; milliseconds are
    // dropped.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}
