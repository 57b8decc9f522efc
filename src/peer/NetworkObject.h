#pragma once
// One file in transfer over the peer link: the value record kept in the
// link's send queue and in its table of incoming files. Records are copied
// freely; the open file is shared, so a copy still reaches the same file.
// Only name, modification time, size and id travel on the wire (the file
// announce); the other fields are local bookkeeping of the link.

#include "core/FileUtils.h"
#include "platform/FolderDescriptors.h"

#include <QByteArray>
#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QSharedPointer>
#include <QString>
#include <QUuid>

class NetworkObject
{
public:
    QString name; // path relative to the root folder, "/" separated
    QDateTime modified;
    qint64 size = 0;   // sending side: counts down to the bytes still to send
    QByteArray id;     // 16 bytes; the first 8 are the nonce of the file's keystream
    QUuid destination; // sending side: the one receiver, null = every member
    QSharedPointer<QFile> file;
    bool done = false;
    // Sending side: the link's count of newcomers when the announce went
    // out; a member that came later missed it.
    quint64 newcomersAtAnnounce = 0;
    // Sending side: the file is what a link inside the folder points to
    // (its time is the link's own).
    bool throughLink = false;
    // Sending side: the version of the file when it was opened, which the
    // announce names; a file that is another one after its last read is not
    // ended, and the receivers throw away what they got of it.
    FileUtils::SourceGuard atOpen;
    // Sending side: tries of this file that met it changing, and when the
    // next one may begin (ms on the link's clock).
    int movedTries = 0;
    qint64 notBefore = 0;

    // Receiving side: where the announce came from, so that only that member
    // can feed the transfer (addressed frames carry the sender's address).
    bool fromAddressed = false;
    QUuid sender;
    // Receiving side, from the first piece on: the target's folder, reached
    // from the root's descriptor without a link and held until the file is
    // placed or given up, so every write, rename and removal of the transfer
    // happens in that folder; the target's name in it, and the temporary
    // name the bytes are written under until they are complete (empty when
    // there is no temporary file).
    QSharedPointer<Descriptor> folder;
    QString targetName;
    QString tempName;
    // Receiving side: written bytes so far; set when the transfer was given
    // up (later pieces are dropped quietly).
    qint64 written = 0;
    bool failed = false;
    // Receiving side: counted among the files open for writing.
    bool holdsSlot = false;
    // Receiving side: what this record added to the link's receive total
    // (nothing for a file refused at its announcement).
    qint64 counted = 0;
    // Receiving side: when the announce or the last piece came (ms on the
    // link's clock); a transfer idle too long is given up.
    qint64 lastActivity = 0;

    static constexpr int IdLength = 16;
    static constexpr int NonceLength = 8;

    // A fresh object id: the first 16 bytes of SHA-256 over the braced text
    // of a new random UUID.
    static QByteArray newId();

    // Receiving side: closes the file and removes its temporary file.
    void dropTemporary();
};

// The file announce payload: name, modification time (UTC), size, id.
QDataStream &operator<<(QDataStream &out, const NetworkObject &object);
QDataStream &operator>>(QDataStream &in, NetworkObject &object);
