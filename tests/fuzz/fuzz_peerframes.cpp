// The peer link's receiving side (Network): the bytes the relay sends, cut
// into frames, joined from fragments and dispatched as member lists, own
// addresses, file announcements, file data, trees, orders and path orders.
// The first byte sets the size of the pieces the rest arrives in, so frames
// cut at every point are tried. Trees and orders that reach the engine's
// signals go on to its readers. The link has the group key, so announced
// files are taken. Checks: nothing crashes, nothing is written outside the
// job's root folder, and a file reported as received is in the root whole.

#include "FuzzPeer.h"
#include "FuzzTarget.h"

#include "engine/SyncEngine.h"
#include "peer/Network.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QMap>

namespace {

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
// authorities, far slower than an input), with the group key, reset before
// each input to what a new connection starts with.
Network &link(Fuzz::RelaySocket *&socket, QMap<QString, qint64> &completed)
{
    static Fuzz::RelaySocket *feed = nullptr;
    static QMap<QString, qint64> *done = new QMap<QString, qint64>;
    static Network *network = [] {
        feed = new Fuzz::RelaySocket(false);
        auto *made = new Network(feed);
        Fuzz::login(*made, feed);
        QObject::connect(made, &Network::treedataRequest, [](const QUuid &, const QByteArray &tree) {
            FileEntryList files;
            FolderEntryList folders;
            SyncEngine::readTreeData(tree, files, folders);
        });
        QObject::connect(made, &Network::treedataAvailable, [](const QByteArray &orders) {
            QList<QStringList> lists;
            SyncEngine::readOrders(orders, lists);
        });
        QObject::connect(made, &Network::receiveFileCompleted, [](const QString &name, qlonglong size) {
            // The end of all transfers is reported without a name.
            if (!name.isEmpty())
                done->insert(name, size);
        });
        return made;
    }();
    socket = feed;
    completed.swap(*done);
    done->clear();
    return *network;
}

} // namespace

// The link is made before the first input: under the sanitizers loading the
// system's certificate authorities takes seconds of its own, which on a busy
// machine would put the first input past the fuzzer's timeout.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::application();
    Fuzz::RelaySocket *socket = nullptr;
    QMap<QString, qint64> completed;
    link(socket, completed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Fuzz::application();
    const QString outside = Fuzz::scratch() + QStringLiteral("/peer");
    QDir(outside).removeRecursively();
    QDir().mkpath(outside + QStringLiteral("/root"));

    Fuzz::RelaySocket *socket = nullptr;
    QMap<QString, qint64> completed;
    Network &network = link(socket, completed);
    const QString root = outside + QStringLiteral("/root");
    network.setRootFolder(root);
    Fuzz::resetLink(network, socket);

    const int piece = 1 + data[0];
    for (size_t at = 1; at < size; at += size_t(piece)) {
        socket->feed(Fuzz::bytes(data + at, qMin(size - at, size_t(piece))));
        QMetaObject::invokeMethod(&network, "onData", Qt::DirectConnection);
    }
    network.cleanup();
    FUZZ_CHECK(filesBelow(outside) == filesBelow(root));
    // A file reported as received stands in the root with the size it was
    // announced with (a folder in its place keeps that place).
    link(socket, completed);
    for (auto it = completed.cbegin(); it != completed.cend(); ++it) {
        const QFileInfo placed(root + QLatin1Char('/') + it.key());
        FUZZ_CHECK(placed.isDir() || (placed.isFile() && placed.size() == it.value()));
    }
    return 0;
}
