#include "remote/cloud/CloudStorageEntry.h"

#include <QStringList>

CloudStorageEntry::CloudStorageEntry(const QString &name, const QString &path, const QDateTime &modified,
                                     const qint64 &size, const CloudStorageEntryType::Value &type)
    : entryName(name), entryPath(path), entryType(type), entrySize(size), modified(modified)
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
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}
