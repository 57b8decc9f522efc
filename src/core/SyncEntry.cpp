#include "core/SyncEntry.h"

#include "core/DataStream.h"

#include <algorithm>

// The order of items is the stored format and differs from the declaration
// order: the id comes before the name, the three lists are reversed and the
// hour comes before the minute.

QDataStream &operator<<(QDataStream &stream, const SyncEntry &entry)
{
    stream << entry.id << entry.name << qint32(entry.locationKind);
    stream << entry.sourcePath << entry.sourceProtectedOptions;
    stream << qint32(entry.destinationKind) << entry.destinationPath << entry.destinationProtectedOptions;
    stream << entry.allowChangesBackToSource << entry.allowDeletionsOnDestination
           << entry.keepVersionsOnSource << entry.keepVersionsOnDestination;
    stream << qint32(entry.sourceVersions) << qint32(entry.destinationVersions);
    stream << entry.excludePatterns << entry.excludeFilesAndFolders;
    stream << entry.excludePatternList << entry.excludeList << entry.includeList;
    stream << qint32(entry.trigger) << qint32(entry.weekdays) << qint32(entry.reserved)
           << qint32(entry.intervalMinutes) << qint32(entry.hour) << qint32(entry.minute)
           << qint32(entry.amPm);
    return stream;
}

QDataStream &operator>>(QDataStream &stream, SyncEntry &entry)
{
    // Read into a copy so that a failed read cannot leave a half-filled record
    // behind; the copy carries the option maps, which are not part of the stream.
    SyncEntry read = entry;
    qint32 locationKind = 0, destinationKind = 0, sourceVersions = 0, destinationVersions = 0;
    qint32 trigger = 0, weekdays = 0, reserved = 0, intervalMinutes = 0, hour = 0, minute = 0, amPm = 0;

    // Texts and blocks by hand: their lengths are checked before anything
    // is allocated.
    stream >> read.id;
    if (!DataStream::readString(stream, read.name))
        return stream;
    stream >> locationKind;
    if (!DataStream::readString(stream, read.sourcePath) ||
        !DataStream::readBytes(stream, read.sourceProtectedOptions))
        return stream;
    stream >> destinationKind;
    if (!DataStream::readString(stream, read.destinationPath) ||
        !DataStream::readBytes(stream, read.destinationProtectedOptions))
        return stream;
    stream >> read.allowChangesBackToSource >> read.allowDeletionsOnDestination >>
        read.keepVersionsOnSource >> read.keepVersionsOnDestination;
    stream >> sourceVersions >> destinationVersions;
    stream >> read.excludePatterns >> read.excludeFilesAndFolders;
    // By hand: the toolkit's list reader reserves whatever count is stored.
    if (!DataStream::readStringList(stream, read.excludePatternList) ||
        !DataStream::readStringList(stream, read.excludeList) ||
        !DataStream::readStringList(stream, read.includeList))
        return stream;
    stream >> trigger >> weekdays >> reserved >> intervalMinutes >> hour >> minute >> amPm;

    if (stream.status() != QDataStream::Ok)
        return stream;

    read.locationKind = locationKind;
    read.destinationKind = destinationKind;
    read.sourceVersions = sourceVersions;
    read.destinationVersions = destinationVersions;
    read.trigger = trigger;
    read.weekdays = weekdays;
    read.reserved = reserved;
    read.intervalMinutes = intervalMinutes;
    read.hour = hour;
    read.minute = minute;
    read.amPm = amPm;
    entry = read;
    return stream;
}

QDataStream &operator>>(QDataStream &stream, SyncEntryList &list)
{
    // The smallest record: the id, eight empty texts, blocks and lists
    // (four bytes each), six bools and eleven numbers.
    constexpr qint64 MinRecordBytes = 16 + 8 * 4 + 6 + 11 * 4;
    quint32 count = 0;
    if (!DataStream::readCount(stream, count, MinRecordBytes))
        return stream;
    SyncEntryList read;
    read.reserve(int(std::min<quint32>(count, 1024)));
    for (quint32 i = 0; i < count; ++i) {
        SyncEntry entry;
        stream >> entry;
        if (stream.status() != QDataStream::Ok)
            return stream;
        read.append(entry);
    }
    list.swap(read);
    return stream;
}

void registerSyncTypes()
{
    qRegisterMetaType<SyncEntry>("SyncEntry");
    qRegisterMetaType<SyncEntryList>("SyncEntryList");
    qRegisterMetaTypeStreamOperators<SyncEntry>("SyncEntry");
    qRegisterMetaTypeStreamOperators<SyncEntryList>("SyncEntryList");
    qRegisterMetaType<DeleteRequest>("DeleteRequest");
    qRegisterMetaType<QList<DeleteRequest>>("QList<DeleteRequest>");
    qRegisterMetaType<APMState>("APMState");
}
