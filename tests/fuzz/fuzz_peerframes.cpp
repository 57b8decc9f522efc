// The peer link's receiving side (Network): the bytes the relay sends, cut
// into frames, joined from fragments and dispatched as member lists, own
// addresses, file announcements, file data, trees, orders and path orders.
// The first byte sets the size of the pieces the rest arrives in, so frames
// cut at every point are tried. Trees and orders that reach the engine's
// signals go on to its readers. Checks: nothing crashes, and nothing is
// written outside the job's root folder.

#include "FuzzTarget.h"

#include "engine/SyncEngine.h"
#include "peer/Network.h"

#include <QDirIterator>
#include <QSslSocket>

#include <cstring>

namespace {

// A socket that is open and hands out the bytes given to it, as if the
// relay had sent them; what the link writes goes nowhere.
class FeedSocket : public QSslSocket
{
public:
    FeedSocket() { QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
    void feed(const QByteArray &bytes) { pending += bytes; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, pending.size());
        std::memcpy(data, pending.constData(), size_t(n));
        pending.remove(0, int(n));
        return n;
    }
    qint64 writeData(const char *, qint64 size) override { return size; }
    // The link's reconnection resets its frame state and then connects:
    // there is nothing to connect to.
    void connectToHost(const QString &, quint16, OpenMode, NetworkLayerProtocol) override {}

private:
    QByteArray pending;
};

int filesBelow(const QString &folder)
{
    int n = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

// One link for the whole run (making one loads the system's certificate
// authorities, far slower than an input), reset before each input to what a
// new connection starts with.
Network &link(FeedSocket *&socket)
{
    static FeedSocket *feed = nullptr;
    static Network *network = [] {
        auto *made = new Network;
        QObject::disconnect(made->socket, nullptr, made, nullptr);
        delete made->socket;
        feed = new FeedSocket;
        made->socket = feed;
        QObject::connect(made, &Network::treedataRequest, [](const QUuid &, const QByteArray &tree) {
            FileEntryList files;
            FolderEntryList folders;
            SyncEngine::readTreeData(tree, files, folders);
        });
        QObject::connect(made, &Network::treedataAvailable, [](const QByteArray &orders) {
            QList<QStringList> lists;
            SyncEngine::readOrders(orders, lists);
        });
        return made;
    }();
    socket = feed;
    return *network;
}

void reset(Network &network, FeedSocket *socket)
{
    // An empty member list from the relay empties the partner list; the
    // reconnection forgets the frame state and the relay's messages seen.
    network.myAddress = QUuid();
    const char emptyList[] = {
        char(Network::BroadcastStart), char(Network::FirstFlag | Network::LastFlag), 0, 4, 0, 0, 0, 0};
    socket->feed(QByteArray(emptyList, sizeof emptyList));
    QMetaObject::invokeMethod(&network, "onData", Qt::DirectConnection);
    QMetaObject::invokeMethod(&network, "connectNow", Qt::DirectConnection);
    network.masterBrowser = QUuid();
    network.partnersPresent = false;
    network.cleanup();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Fuzz::application();
    const QString outside = Fuzz::scratch() + QStringLiteral("/peer");
    QDir(outside).removeRecursively();
    QDir().mkpath(outside + QStringLiteral("/root"));

    FeedSocket *socket = nullptr;
    Network &network = link(socket);
    network.rootDir = outside + QStringLiteral("/root");
    reset(network, socket);

    const int piece = 1 + data[0];
    for (size_t at = 1; at < size; at += size_t(piece)) {
        socket->feed(Fuzz::bytes(data + at, qMin(size - at, size_t(piece))));
        QMetaObject::invokeMethod(&network, "onData", Qt::DirectConnection);
    }
    network.cleanup();
    FUZZ_CHECK(filesBelow(outside) == filesBelow(outside + QStringLiteral("/root")));
    return 0;
}
