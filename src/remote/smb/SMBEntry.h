#pragma once
// One file or folder of a share listing, copied out of the library's record.

#include <QDateTime>
#include <QString>

struct SMBEntry
{
    enum Type
    {
        Other = 0,
        File = 1,
        Folder = 2
    };

    QString name;       // as the server lists it
    QString path;       // relative to the job's folder on the share, "/" separated
    QString parentPath; // relative path of the listed folder, empty at the job's folder
    int type = Other;
    qint64 size = 0;
    QDateTime accessed;
    QDateTime changed;
    QDateTime modified; // with its milliseconds
    // The nanoseconds of modified within its second, as the share keeps them
    // (100 ns steps); -1 where unknown.
    qint32 nsec = -1;
};

// The time of a second and the nanoseconds within it, at the milliseconds a
// QDateTime keeps.
inline QDateTime smbTime(qint64 seconds, qint32 nsec)
{
    return QDateTime::fromMSecsSinceEpoch(seconds * 1000 + (nsec > 0 ? nsec / 1000000 : 0), Qt::UTC);
}
