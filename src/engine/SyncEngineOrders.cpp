// The two messages of the peer-link pass that the engine writes and reads
// itself: the tree data a member sends to the master browser (its file
// table, then its folder table, in the hash stream form of the state file)
// and the orders the master browser answers with (five string lists).
//
// Both come from another computer, so they are read by hand with the stream
// status checked after every item, and no count or length is believed
// before the bytes for it are there: a message that is cut short, carries
// trailing bytes or a count it cannot hold is refused whole. A damaged tree
// read as far as it goes would look like a member that lost its files.

#include "engine/SyncEngine.h"

#include "core/DataStream.h"

namespace {

// Every entry takes at least its key's length and its path's length.
constexpr qint64 MinEntryBytes = 8;

template <typename Table> bool readTable(QDataStream &in, Table &table)
{
    quint32 count = 0;
    if (!DataStream::readCount(in, count, MinEntryBytes))
        return false;
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        typename Table::mapped_type entry;
        if (!DataStream::readString(in, key))
            return false;
        in >> entry;
        if (in.status() != QDataStream::Ok)
            return false;
        table.insert(key, entry);
    }
    return true;
}

} // namespace

QByteArray SyncEngine::writeTreeData(const FileEntryList &files, const FolderEntryList &folders)
{
    QByteArray bytes;
    DataStream out(&bytes, QIODevice::WriteOnly);
    out << files << folders;
    return bytes;
}

bool SyncEngine::readTreeData(const QByteArray &data, FileEntryList &files, FolderEntryList &folders)
{
    DataStream in(data);
    FileEntryList fileTable;
    FolderEntryList folderTable;
    if (!readTable(in, fileTable) || !readTable(in, folderTable) || !in.atEnd())
        return false;
    files = fileTable;
    folders = folderTable;
    return true;
}

QByteArray SyncEngine::writeOrders(const QList<QStringList> &lists)
{
    QByteArray bytes;
    DataStream out(&bytes, QIODevice::WriteOnly);
    for (const QStringList &list : lists) {
        out << qint32(list.size());
        for (const QString &path : list)
            out << path;
    }
    return bytes;
}

bool SyncEngine::readOrders(const QByteArray &data, QList<QStringList> &lists)
{
    DataStream in(data);
    QList<QStringList> read;
    for (int n = 0; n < 5; ++n) {
        QStringList list;
        if (!DataStream::readStringList(in, list))
            return false;
        read.append(list);
    }
    if (!in.atEnd())
        return false;
    lists = read;
    return true;
}
