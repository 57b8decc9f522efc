#pragma once
// The peer link of one peer-link job: a TLS client connection to the group's
// relay server, the login with a hash of the group's credentials, the framed
// messages between the members (member list, master browser, trees, orders,
// path orders, texts) and the encrypted file transfer. Transport only: what
// travels is the sync engine's decision.
//
// Thread and owner: the job's engine creates it without a parent on the
// job's thread and deletes it there; the socket, the retry timer and every
// slot run on that thread, and the signals reach the engine directly.
//
// Split by topic: Network.cpp (connection, TLS, login, reconnection,
// clean-up), NetworkFrames.cpp (frames and messages), NetworkTransfer.cpp
// (the send queue, and the names and transfers both directions share),
// NetworkTransferReceive.cpp (announces and data frames that arrive) and
// NetworkTransferPlace.cpp (a received file's end and place).

#include "core/APMState.h"
#include "core/FileUtils.h"
#include "peer/CryptoKey.h"
#include "peer/IncomingFilePolicy.h"
#include "peer/NetworkObject.h"
#include "peer/PeerSettings.h"
#include "peer/TransferMemory.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QSslError>
#include <QSslSocket>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>

struct stat;
class QSslCertificate;
class QSslCipher;
class QTimer;

// Message ids of the peer link.
namespace NetworkMessageId {
enum Value : uchar
{
    MemberList = 0,
    FileAnnounce = 1,
    TreeData = 2,
    Orders = 3,
    AbortAcknowledge = 5,
    Finished = 6,
    OwnAddress = 7,
    InfoText = 32,
    DeleteFile = 48,
    DeleteFolder = 49,
    NewFile = 50,
    NewFolder = 51,
    MarkFile = 52,
    FileData = 63
};
}

class Network : public QObject
{
    Q_OBJECT

public:
    static constexpr int LoginLength = 32;
    static constexpr int FragmentSize = 8192;
    static constexpr int BroadcastHeader = 4;
    static constexpr int AddressedHeader = 20;
    static constexpr uchar BroadcastStart = 0xFF;
    static constexpr uchar AddressedStart = 0x7F;
    static constexpr uchar FirstFlag = 0x80;
    static constexpr uchar LastFlag = 0x40;
    static constexpr uchar IdMask = 0x3F;
    // The sender stops while this many bytes wait in the socket.
    static constexpr qint64 SendWindow = 0x8000;
    // The messages in fragments may not hold more than this together,
    // whoever sent them: a member that keeps sending middle fragments, on
    // one id or on many, or a relay that names many members, cannot fill the
    // memory. Each sender (and the broadcast frames, which name none) holds
    // at most an equal share of it among those that hold a message, with
    // one share left for a sender yet to begin, so that one member's
    // unended message leaves room for another's tree. Every pending message costs its
    // bookkeeping besides its bytes, and there are never more than
    // MaxPendingMessages of them.
    static constexpr qint64 MaxPendingFragmentBytes = 256 * 1024 * 1024;
    static constexpr qint64 PendingMessageCost = 256;
    static constexpr int MaxPendingMessages = 4096;
    // Members a member list may name: more is no group of computers.
    static constexpr int MaxMembers = 1024;
    // Member lists kept while their master browsers have not shown
    // themselves, the newest ones.
    static constexpr int MaxWaitingLists = 4;
    // Files waiting in the send queue; the engine queues a file again at a
    // later pass when it was not taken.
    static constexpr int MaxQueuedFiles = 100000;
    // Announced incoming files of one sender not yet complete, and records
    // of all senders together (refused ones whose pieces are still to be
    // dropped included), of which each sender holds at most a share as for
    // fragments.
    static constexpr int MaxPendingIncoming = 4096;
    static constexpr int MaxPendingIncomingTotal = 16384;
    // Transfers already received whole or sent are not taken again: their
    // keystream nonces are kept, across restarts where the owner names a
    // file for them, as many as this per file the job holds, never fewer
    // than the least and never more than the most (what they take in
    // memory).
    static constexpr int RememberedTransfersPerFile = 8;
    static constexpr int MinRememberedTransfers = 262144;
    static constexpr int MaxRememberedTransfers = 1048576;
    // Appends to the file of transfers reach stable storage within this.
    static constexpr int TransferFlushDelay = 1000;
    // Incoming files open for writing at once, per sender and in all: a
    // member sends one file after the other, so only a member that never
    // ends its files meets these, and it cannot take every descriptor of
    // the process.
    static constexpr int MaxOpenIncoming = 64;
    static constexpr int MaxOpenIncomingTotal = 256;
    // Characters of another member's info text that reach the job page.
    static constexpr int MaxInfoText = 2000;
    // Refusals of received files give one notice once none followed for
    // this long, or once the burst has lasted MaxRefusalBurst.
    static constexpr int RefusalBurstWindow = 1000;
    static constexpr int MaxRefusalBurst = 10000;

    explicit Network(QObject *parent = nullptr);
    // The same on a socket of the caller's, which the link owns from now on
    // (the fuzz targets hand it one that replays their input).
    explicit Network(QSslSocket *socket, QObject *parent = nullptr);
    ~Network() override;

    // The source folder whose files are sent and received, below which every
    // path of the group is taken.
    void setRootFolder(const QString &path) { rootDir = path; }
    QString rootFolder() const { return rootDir; }

    // This member's address as the relay gave it, the group's master browser
    // (the last member listed), and whether the last member list named
    // another member (a list that waits for its master browser counts);
    // null and false before the relay said.
    QUuid ownAddress() const { return membership.self; }
    QUuid masterBrowser() const { return membership.master; }
    bool partnersPresent() const { return membership.partnersPresent; }
    // Whether a tree of this member goes to another member: the master
    // browser is another member, or a member list waits for its master
    // browser to show itself, which the tree then asks as well.
    bool hasMasterToAsk() const { return !treeAddressees().isEmpty(); }
    // Forgets the three, as a link that never heard from a relay (the fuzz
    // targets start each input so).
    void forgetMembership() { membership = Membership(); }

    // The file that keeps the transfers received or sent across restarts,
    // beside the owner's state; without one they are kept while the link
    // lives. A file that cannot be read is put aside and told as a notice.
    void rememberTransfersIn(const QString &path);
    // The files the owner's folder holds: the transfers kept grow with them.
    void setHeldFiles(int files);
    int rememberedTransfers() const { return transfers.size(); }

    // Stores the relay ("host" or "host:port", port 443 by default), the
    // group id and key, derives the content key and connects unless the
    // socket is already open.
    // While the computer sleeps the values are only stored; the wake-up
    // connects with them. An empty group key gives no content key: no file
    // is then sent or taken, since anyone could read it.
    void start(const QString &broker, const QString &groupId, const QString &groupKey);
    // The same, but an open connection is ended first, so new settings take
    // effect at once.
    void restart(const QString &broker, const QString &groupId, const QString &groupKey);
    void onPowerChanged(APMState state);

    // The owner's decisions on received files; null takes every safe name
    // and replaces a local file. Not owned.
    void setIncomingFilePolicy(IncomingFilePolicy *policy)
    {
        ownedPolicy.reset();
        incomingPolicy = policy;
    }
    // The same, kept as long as the link lives (an owner whose decisions are
    // functions of its own, which outlives the link).
    void setIncomingFilePolicy(std::unique_ptr<IncomingFilePolicy> policy)
    {
        ownedPolicy = std::move(policy);
        incomingPolicy = ownedPolicy.get();
    }

    // The tree of this member to the master browser, and to the master
    // browser of each member list that waits for it; orders are taken only
    // as the answer to it, from whichever answers first, once.
    void sendTree(const QByteArray &tree);
    // The master browser's orders for the member that sent a tree.
    void sendOrders(const QUuid &member, const QByteArray &orders);
    // Path orders: a null destination sends to the whole group.
    void sendDelFile(const QString &path, const QUuid &destination);
    void sendDelFolder(const QString &path, const QUuid &destination);
    void sendNewFolder(const QString &path, const QUuid &destination);
    void sendMarkFile(const QString &path, const QUuid &destination);
    // Queues a file of the root folder; a null destination sends it to every
    // member. A path already queued or in transfer for that destination is
    // not queued again. False when the file is not queued (it cannot be
    // sent, or the queue is full).
    bool sendFile(const QString &relativePath, const QUuid &destination);
    // Drops the queued files for one member that have not started yet (a
    // newer tree of that member takes their place).
    void dropQueuedFor(const QUuid &destination);
    int queuedFiles() const { return outgoing.queue.size(); }
    // Whether a file announced under this name is being received.
    bool isReceiving(const QString &relativePath) const;

    // Ends every transfer: the send queue is dropped, incoming files closed
    // and their temporary files removed.
    void cleanup();

    // The bound of all pending fragments of this link (tests lower it;
    // MaxPendingFragmentBytes otherwise).
    void setFragmentLimit(qint64 bytes) { fragmentLimit = bytes; }
    qint64 pendingFragmentBytes() const;
    int pendingMessages() const { return session.fragments.size(); }
    int pendingIncoming() const { return incoming.files.size(); }

    // Writes exactly one frame; false when the link is not logged in or the
    // socket refused the bytes.
    bool writeBFrame(uchar flags, const char *data, quint16 length);
    bool writeUFrame(const QUuid &addr, uchar flags, const char *data, quint16 length);

    // The login bytes for a group: SHA-256 of id, key and id again.
    static QByteArray loginHash(const QString &groupId, const QString &groupKey);
    // "host[:port]" split; the port is 443 without a colon, 0 when not a number.
    static void splitBroker(const QString &broker, QString &host, quint16 &port);

public slots:
    void sendBObject(uchar id, const QByteArray &data);
    void sendUObject(const QUuid &addr, uchar id, const QByteArray &data);
    void sendInfo(const QString &s);
    void disconnect();

signals:
    void info(QString);
    void treedataAvailable(QByteArray data);
    void treedataRequest(QUuid, QByteArray data);
    void sendFileBegin(QString filename, qlonglong size);
    void sendFileUpdate(int progress);
    void sendFileCompleted(QString filename, qlonglong size);
    // A queued file did not go out whole (a FileUtils::CopyResult):
    // CopySourceError when it could not be opened, CopyReadError when a
    // read failed, CopySourceMoving when it changed under each of
    // FileUtils::SourceMovingAttempts tries (it is being written all the
    // time). The receivers were told to drop what they got of it.
    void sendFileFailed(QString filename, int result);
    void receiveFileBegin(QString filename, qlonglong size);
    void receiveFileUpdate(int progress);
    void receiveFileCompleted(QString filename, qlonglong size);
    void abortReceived();
    void finnishedReceived();
    // The received file as it was placed, just before newFileReceived for
    // it: what the job records, since a look taken on the job's thread
    // later could already see a user's edit made in between.
    void receivedFilePlaced(QString filename, qint64 size, qint64 seconds, int nsec);
    void newFileReceived(QString filename);
    void newFolderReceived(QString foldername);
    void delFileReceived(QString filename);
    void delFolderReceived(QString foldername);
    // A conflict mark sent to this member alone (by the master browser),
    // and one sent to the whole group (by a member carrying out its orders,
    // for the master browser's file).
    void markFileReceived(QString foldername);
    void groupMarkReceived(QString filename);
    // A plain text for the job page's notice area (refused files, orders
    // that did not come); never rich text.
    void notice(QString text);
    // The orders of every outstanding tree request will not come: the
    // master browser did not answer in time, left the group, or the
    // connection ended.
    void ordersAbandoned();
    // A received file took the place of a local file, which now stands
    // under its conflict name (both relative to the root folder).
    void conflictCopyMade(QString filename, QString conflictName);
    // A received file was placed beside the local one, under placedName,
    // rather than at its own name.
    void placedBeside(QString filename, QString placedName);

private slots:
    void onEncrypted();
    void onPeerVerifyError(const QSslError &error);
    void onSslErrors(const QList<QSslError> &errors);
    void connectNow();
    void onConnected();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError socketError);
    void onData();
    void checkForWork();
    void onOrdersTimeout();
    void reportRefusals();
    void onIdleCheck();

private:
    void scheduleConnect(int delay);
    void onFrameAvailable(const QUuid &addr, uchar id, const QByteArray &payload, bool addressed);
    void onMemberList(const QByteArray &payload);
    QString orderProblem(const QList<QByteArray> &list) const;
    void takeMemberList(const QList<QByteArray> &list);
    void noteHeardFrom(const QUuid &addr);
    void updatePartnersPresent();
    QList<QUuid> treeAddressees() const;
    bool writeObject(const QUuid &addr, uchar id, const QByteArray &data);
    void greet();
    void onFragment(const QUuid &addr, uchar flags, const QByteArray &payload, bool addressed);
    void dropFragments(const QUuid &sender, uchar id);
    void armIdleCheck();
    void dropSendRecords(const std::function<bool(const NetworkObject &)> &which, bool evenOpen);
    void dropStaleFragments();
    void onPathOrder(uchar id, const QByteArray &payload, bool addressed);
    void forgetTreeRequests(const QString &why);
    void refuseIncoming(const QString &name, const QString &reason);
    void placeIncoming(NetworkObject &record);
    void removeStaleTemporaryFiles();
    void sendPathOrder(uchar id, const QString &path, const QUuid &destination);
    void onFileAnnounce(const QUuid &addr, const QByteArray &payload, bool addressed);
    void onFileData(const QUuid &addr, uchar flags, const QByteArray &payload, bool addressed);
    bool openIncoming(NetworkObject &record);
    void finishIncoming(NetworkObject &record);
    void failIncoming(NetworkObject &record, const QString &why);
    void dropIncoming(const QByteArray &id, const QString &why = QString());
    void reportFailure(const QString &name, const QString &why);
    bool equalsLocal(const NetworkObject &record, const struct stat &local) const;
    QString conflictNameIn(const NetworkObject &record) const;
    bool trashLocal(const NetworkObject &record, int versions, QString *why);
    bool openForSending(NetworkObject &record);
    bool takeReadyFirst();
    void abandonFirst(qint64 sentBytes, FileUtils::CopyResult result);
    void dropIdleIncoming();
    bool mayOpenIncoming(const NetworkObject &record) const;
    void insertIncoming(const NetworkObject &record);
    void eraseIncoming(QHash<QByteArray, NetworkObject>::iterator it);
    void markFailed(NetworkObject &record);
    void releaseSlot(NetworkObject &record);
    bool knownTransfer(const QByteArray &id) const;
    void rememberTransfer(const QByteArray &id);
    bool rootIgnoresCase();
    QString nameProblem(const QString &relativePath);
    qint64 senderShare(qint64 bound) const;
    qint64 fragmentShare(const QUuid &sender) const;
    void reportReceiveProgress();
    void logCertificateInfo(const QSslCertificate &certificate);
    void logCipherInfo(const QSslCipher &cipher);
    bool isPartner(const QUuid &addr) const;

    // The group the link logs in to, as start() got it, and the content
    // key derived from its key (empty for an empty key: nothing is sent or
    // taken).
    struct Group
    {
        QString broker;
        QString id;
        QString key;
        CryptoKey contentKey;
    };
    // Who is who: outlives a connection, the next one's relay says anew.
    struct Membership
    {
        QUuid self;
        QUuid master;
        // True while the last member list named more than one member.
        bool partnersPresent = false;
    };
    // Messages being joined, by sender (null for broadcast frames, which
    // carry none) and id.
    struct PendingMessage
    {
        QByteArray bytes;
        qint64 lastFragment = 0; // ms on the link's clock
        // Broadcast only: messages begun under this id and not ended; more
        // than one means the pieces of several senders interleave.
        int open = 1;
        bool mixed = false;
    };
    using FragmentKey = QPair<QUuid, uchar>;
    // What lives for one connection to the relay; every connection starts
    // with a fresh one.
    struct Connection
    {
        // Set once the login bytes went out: no frame may reach the relay
        // before them.
        bool loggedIn = false;
        // The relay sends the own address first, then member lists; an own
        // address after a member list, or a list before the address, is
        // not the relay's.
        bool addressSeen = false;
        bool memberListSeen = false;
        // The greeting went out for the list that stands.
        bool greeted = false;
        QByteArray rxBuffer;
        // Bytes dropped since the last frame start, reported once the next
        // one is found.
        qint64 skippedBytes = 0;
        // The last member list taken, and the same for look-ups.
        QList<QByteArray> partners;
        QSet<QByteArray> partnerSet;
        QHash<FragmentKey, PendingMessage> fragments;
        // Bytes of the pending messages, and what they cost with their
        // bookkeeping, in all and by sender.
        qint64 fragmentBytes = 0;
        QHash<QUuid, qint64> fragmentCost;
        // Members the relay has shown to be members: it replaces the address
        // of every addressed frame by its sender's, so a member cannot make
        // one up, while a broadcast member list can come from any member.
        QSet<QByteArray> heardFrom;
        int heardPartners = 0;
        // Member lists newer than the one taken, oldest first, whose last
        // member, the master browser each names, has not been heard from
        // yet: one is taken once its master is, the older ones go then. A
        // newer list of the same master takes the place of its older one.
        QList<QList<QByteArray>> waitingLists;
    };
    // The bytes of one direction's files: those of finished files, those of
    // all files in transfer, and the percentage last reported.
    struct Progress
    {
        qint64 done = 0;
        qint64 total = 0;
        int percent = 0;
        void reset() { done = total = percent = 0; }
    };
    // A file whose last piece went out lately, by (path, destination).
    struct SentFile
    {
        QDateTime modified;
        qint64 size = 0;
        qint64 at = 0; // ms on the link's clock
    };
    using SendKey = QPair<QString, QUuid>;
    struct Outgoing
    {
        QList<NetworkObject> queue;
        // (path, destination) of every record in the queue.
        QSet<SendKey> queued;
        QHash<SendKey, SentFile> recentlySent;
        // Member lists taken that named a member not known before.
        quint64 newcomers = 0;
        Progress progress;
        // Set while checkForWork runs: a slot of one of its signals that
        // queues a file leaves it to the running loop instead of sending
        // from inside it.
        bool sending = false;
    };
    // Incoming files of one sender (null: broadcast frames): announced and
    // taken, refused but not yet ended, and open for writing.
    struct SenderFiles
    {
        int taken = 0;
        int silenced = 0;
        int open = 0;
    };
    struct Incoming
    {
        // By object id.
        QHash<QByteArray, NetworkObject> files;
        // The keystream nonces of those files, with how many records hold
        // each: a second announce of one in course, under any id, is the
        // same transfer.
        QHash<quint64, int> nonces;
        QHash<QUuid, SenderFiles> bySender;
        int open = 0;
        // Bytes written of the files open for writing.
        qint64 inFlight = 0;
        Progress progress;
    };
    // Received files refused or not written within one burst: one notice
    // names how many and the first.
    struct Burst
    {
        int count = 0;
        QString first;
    };
    void extendRefusalBurst();

    void removeFirstQueued();

    PeerSettings settings;
    QSslSocket *socket = nullptr;
    QString rootDir;
    Group group;
    Membership membership;
    Connection session;
    Outgoing outgoing;
    Incoming incoming;
    TransferMemory transfers;
    QTimer *transferFlush = nullptr;
    Burst refusals;
    Burst failures;
    qint64 fragmentLimit = MaxPendingFragmentBytes;
    QElapsedTimer clock;
    QMutex writeMutex;
    QSslError selfSignedCaError;
    QTimer *retryTimer = nullptr;
    // Wakes the send queue when it holds only files that rest before their
    // next try.
    QTimer *restTimer = nullptr;
    // Set at going to sleep: reconnects when no wake-up event follows.
    QTimer *sleepGuard = nullptr;
    // Trees sent and not answered, oldest first: the members each went to
    // (the master browser, and those that waiting lists name), and whether
    // this member was its own master browser then; such a tree only asks
    // the others whether they are the master, and its end without an
    // answer is no failed pass.
    struct TreeRequest
    {
        QSet<QUuid> to;
        bool quiet = false;
    };
    QList<TreeRequest> treeRequests;
    QTimer *ordersTimer = nullptr;
    IncomingFilePolicy *incomingPolicy = nullptr;
    std::unique_ptr<IncomingFilePolicy> ownedPolicy;
    QTimer *refusalTimer = nullptr;
    QElapsedTimer refusalBurst;
    // Gives up idle incoming files and unfinished messages while any wait.
    QTimer *idleTimer = nullptr;
    // The root whose stale temporary files of received transfers were removed.
    QString staleCheckedRoot;
    // The root whose case behaviour was probed, and whether it ignores case.
    QString caseCheckedRoot;
    bool ignoresCase = false;
    // Between the sleep and the wake-up events no retry is armed.
    bool asleep = false;
};
