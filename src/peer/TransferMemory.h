#pragma once
// The keystream nonces of the transfers a peer link received whole or sent,
// so that a transfer recorded on the way and sent again (by the relay, or by
// anyone who saw it pass) is never taken a second time, across restarts of
// the application too. The relay cannot change the nonce of a recorded
// transfer without turning its bytes into noise, whatever it does to the
// name, time or size the announce carries in clear.
//
// Only transfers that were sent, or whose every byte arrived, take a place:
// announces that are refused, or whose data never comes, cost none, so a
// flood of made-up announces pushes no nonce out. The oldest go first once
// more are held than the job's files warrant (Network::setHeldFiles).
//
// Kept in a file of its own beside the job's state: a header, then the
// nonces oldest first, 8 bytes each. Each new nonce is appended at once (a
// killed program keeps it); the file is flushed to stable storage by
// flush(), and rewritten whole, through a checked save, when it has grown
// past what is held.
//
// A plain value of the link; lives on the job's thread with it.

#include <QByteArray>
#include <QFile>
#include <QSet>
#include <QString>

#include <deque>
#include <memory>

class TransferMemory
{
public:
    static constexpr qint64 HeaderLength = 8;
    static constexpr qint64 RecordLength = 8;

    TransferMemory();
    ~TransferMemory();
    TransferMemory(const TransferMemory &) = delete;
    TransferMemory &operator=(const TransferMemory &) = delete;

    // Takes the nonces the file holds and appends new ones to it; an empty
    // path keeps them in memory only. A file that is not one of these is
    // kept aside under ".damaged" (its nonces are lost, never overwritten)
    // and the memory starts empty; false then, with the reason.
    bool open(const QString &path, QString *error);
    QString path() const { return filePath; }

    // At most this many are held; the oldest beyond it go.
    void setBound(int bound);
    int bound() const { return limit; }
    int size() const { return int(order.size()); }

    bool contains(quint64 nonce) const { return seen.contains(nonce); }
    // False when it was known already. A failed append is logged; the nonce
    // is held in memory all the same.
    bool remember(quint64 nonce);
    // Whether appends wait for flush().
    bool unflushed() const { return pendingFlush; }
    void flush();

    // The nonce of an object id: its first 8 bytes, as the keystream takes
    // them.
    static quint64 nonceOf(const QByteArray &id);

private:
    void evict();
    void rewrite();
    bool openLog(QString *error);

    QString filePath;
    QSet<quint64> seen;
    std::deque<quint64> order;
    std::unique_ptr<QFile> log;
    // Records in the file, held or evicted since its last rewrite.
    qint64 recordsInFile = 0;
    int limit;
    bool pendingFlush = false;
};
