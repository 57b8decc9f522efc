// The relay connection: construction with the built-in certificates, TLS
// verification, the login, reconnection, sleep and wake-up, and the clean-up
// of every transfer when the connection ends.

#include "peer/Network.h"

#include "core/LogDevice.h"
#include "peer/ReceivedNames.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslKey>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

// Outside any namespace, as the resource initialiser demands; the library is
// static, so nothing else would pull its resources into the program.
static void initCertificateResources()
{
    Q_INIT_RESOURCE(certs);
}

namespace {

QSslKey readPrivateKey(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_WARNING << "cannot read the client key file" << path << file.errorString();
        return QSslKey();
    }
    const QByteArray pem = file.readAll();
    QSslKey key(pem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        LOG_WARNING << "the client key file" << path << "holds no usable private key";
    return key;
}

// The toolkit takes the common name when no alternative name matches the
// host; a certificate that carries DNS or IP alternative names is for those
// names only. A certificate without any was checked by its common name, and
// a session without one (the socket of the fuzz targets) by nothing here.
bool alternativeNamesMatch(const QSslCertificate &certificate, const QString &host)
{
    if (certificate.isNull())
        return true;
    const QByteArray der = certificate.toDer();
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(der.constData());
    X509 *x509 = d2i_X509(nullptr, &bytes, der.size());
    if (!x509)
        return false;
    const auto freeX509 = qScopeGuard([x509] { X509_free(x509); });
    auto *names =
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr));
    bool carried = false;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const int type = sk_GENERAL_NAME_value(names, i)->type;
        carried = carried || type == GEN_DNS || type == GEN_IPADD;
    }
    GENERAL_NAMES_free(names);
    if (!carried)
        return true;
    const QHostAddress address(host);
    if (!address.isNull())
        return X509_check_ip_asc(x509, host.toLatin1().constData(), 0) == 1;
    const QByteArray ace = QUrl::toAce(host);
    return !ace.isEmpty() &&
           X509_check_host(x509, ace.constData(), size_t(ace.size()),
                           X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
}

} // namespace

Network::Network(QObject *parent) : Network(new QSslSocket(), parent) {}

Network::Network(QSslSocket *socket, QObject *parent)
    : QObject(parent), settings(PeerSettings::load()), socket(socket)
{
    initCertificateResources();
    retryTimer = new QTimer(this);
    retryTimer->setSingleShot(true);
    connect(retryTimer, &QTimer::timeout, this, &Network::connectNow);
    sleepGuard = new QTimer(this);
    sleepGuard->setSingleShot(true);
    connect(sleepGuard, &QTimer::timeout, this, [this] {
        LOG_WARNING << "no wake-up event came after going to sleep; connecting again";
        asleep = false;
        connectNow();
    });
    ordersTimer = new QTimer(this);
    ordersTimer->setSingleShot(true);
    connect(ordersTimer, &QTimer::timeout, this, &Network::onOrdersTimeout);
    refusalTimer = new QTimer(this);
    refusalTimer->setSingleShot(true);
    refusalTimer->setInterval(RefusalBurstWindow);
    connect(refusalTimer, &QTimer::timeout, this, &Network::reportRefusals);
    idleTimer = new QTimer(this);
    idleTimer->setInterval(qBound(PeerSettings::MinimumDelay, settings.ordersTimeout / 4, 60000));
    connect(idleTimer, &QTimer::timeout, this, &Network::onIdleCheck);
    transferFlush = new QTimer(this);
    transferFlush->setSingleShot(true);
    transferFlush->setInterval(TransferFlushDelay);
    connect(transferFlush, &QTimer::timeout, this, [this] { transfers.flush(); });
    restTimer = new QTimer(this);
    restTimer->setSingleShot(true);
    connect(restTimer, &QTimer::timeout, this, &Network::checkForWork);
    transfers.setBound(MinRememberedTransfers);
    clock.start();

    connect(socket, &QSslSocket::encrypted, this, &Network::onEncrypted);
    connect(socket, &QSslSocket::encryptedBytesWritten, this, &Network::checkForWork);
    connect(socket, &QSslSocket::peerVerifyError, this, &Network::onPeerVerifyError);
    connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
            &Network::onSslErrors);
    connect(socket, &QSslSocket::readyRead, this, &Network::onData);
    connect(socket, &QSslSocket::connected, this, &Network::onConnected);
    connect(socket, &QSslSocket::disconnected, this, &Network::onDisconnected);
    connect(socket, &QSslSocket::errorOccurred, this, &Network::onError);

    const QList<QSslCertificate> builtIn = QSslCertificate::fromPath(
        QStringLiteral(":/certs/cacert.pem"), QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (builtIn.isEmpty())
        LOG_ERROR << "no built-in certificate authority";
    else
        selfSignedCaError = QSslError(QSslError::SelfSignedCertificateInChain, builtIn.first());

    // The default authorities stay trusted beside the built-in one (and an
    // installation's own, when it names one).
    QList<QSslCertificate> authorities = QSslConfiguration::systemCaCertificates() + builtIn;
    if (!settings.caFile.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(
            settings.caFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        if (extra.isEmpty())
            LOG_WARNING << "no certificate authority found in" << settings.caFile;
        authorities += extra;
    }
    QSslConfiguration configuration = socket->sslConfiguration();
    configuration.setCaCertificates(authorities);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setProtocol(QSsl::SecureProtocols);

    // A certificate without its key makes the TLS layer refuse every
    // handshake, even with a relay that asks for no certificate, so the pair
    // is presented only when both are there.
    const QSslKey privateKey =
        settings.clientKeyFile.isEmpty() ? QSslKey() : readPrivateKey(settings.clientKeyFile);
    const QList<QSslCertificate> local = QSslCertificate::fromPath(
        settings.clientCertificateFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (!privateKey.isNull() && !local.isEmpty()) {
        configuration.setLocalCertificate(local.first());
        configuration.setPrivateKey(privateKey);
    } else if (local.isEmpty()) {
        LOG_WARNING << "no client certificate in" << settings.clientCertificateFile;
    } else {
        LOG_INFO << "no client key configured, connecting without a client certificate";
    }
    socket->setSslConfiguration(configuration);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

Network::~Network()
{
    // The socket's last signals must not reach a half-destroyed link.
    QObject::disconnect(socket, nullptr, this, nullptr);
    cleanup();
    delete socket;
}

QByteArray Network::loginHash(const QString &groupId, const QString &groupKey)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(groupId.toUtf8());
    hash.addData(groupKey.toUtf8());
    hash.addData(groupId.toUtf8());
    return hash.result();
}

void Network::splitBroker(const QString &broker, QString &host, quint16 &port)
{
    host = broker;
    port = 443;
    const int colon = broker.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return;
    host = broker.left(colon);
    bool ok = false;
    const uint value = broker.mid(colon + 1).toUInt(&ok, 10);
    port = ok && value <= 0xFFFF ? quint16(value) : 0;
}

void Network::start(const QString &broker, const QString &groupId, const QString &groupKey)
{
    group.broker = broker;
    group.id = groupId;
    group.key = groupKey;
    // Anyone can derive the key of an empty text, the relay's operator
    // included: files would travel as good as open.
    group.contentKey = groupKey.isEmpty() ? CryptoKey() : CryptoKey(groupKey);
    if (group.contentKey.isEmpty()) {
        LOG_ERROR << "no group key: no file is sent or taken";
        emit notice(tr("This job has no group key; no file is sent to or taken from the other computers."));
    }
    if (asleep) {
        LOG_DEBUG << "asleep; the wake-up connects with the new settings";
        return;
    }
    connectNow();
}

void Network::restart(const QString &broker, const QString &groupId, const QString &groupKey)
{
    // The old session ends first, so that nothing more goes out under the
    // old group and the new one logs in at once.
    retryTimer->stop();
    if (socket->state() != QAbstractSocket::UnconnectedState)
        socket->abort();
    start(broker, groupId, groupKey);
    retryTimer->stop();
}

void Network::scheduleConnect(int delay)
{
    // One pending retry at most, however many failures a connection reports.
    if (!asleep)
        retryTimer->start(delay);
}

void Network::connectNow()
{
    const bool open = socket->state() != QAbstractSocket::UnconnectedState;
    LOG_DEBUG << "connecting. current state is" << open;
    if (open)
        return;
    emit info(tr("connecting.."));
    QString host;
    quint16 port = 0;
    splitBroker(group.broker, host, port);
    // A connection starts with nothing of the last one: the relay may have
    // restarted, so the next member list is taken as the group stands, and
    // bytes of a frame cut off by the last connection belong to no frame of
    // this one.
    session = Connection();
    QList<QSslError> ignoredErrors;
    if (!selfSignedCaError.certificate().isNull())
        ignoredErrors << selfSignedCaError;
    socket->ignoreSslErrors(ignoredErrors);
    socket->connectToHostEncrypted(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
}

void Network::onPeerVerifyError(const QSslError &error)
{
    LOG_DEBUG << "peerVerifyError" << error.errorString();
}

void Network::onSslErrors(const QList<QSslError> &errors)
{
    for (const QSslError &error : errors) {
        LOG_ERROR << "SSL Error" << error.errorString();
        emit info(tr("SSL Error: %1").arg(error.errorString()));
    }
}

void Network::onConnected()
{
    emit info(tr("connected"));
    LOG_DEBUG << "connected";
}

void Network::onEncrypted()
{
    const QString host = socket->peerVerifyName().isEmpty() ? socket->peerName() : socket->peerVerifyName();
    if (!alternativeNamesMatch(socket->peerCertificate(), host)) {
        const QString text = tr("The relay's certificate is not for %1").arg(host);
        LOG_ERROR << "SSL Error" << text;
        emit info(tr("SSL Error: %1").arg(text));
        socket->abort();
        return;
    }
    emit info(tr("Encrypted connection is open"));
    // The login goes out before anything else and outside any frame.
    const QByteArray login = loginHash(group.id, group.key);
    if (socket->write(login) != LoginLength) {
        LOG_ERROR << "cannot write the login";
        socket->abort();
        return;
    }
    session.loggedIn = true;
    logCertificateInfo(socket->peerCertificate());
    logCipherInfo(socket->sessionCipher());
    removeStaleTemporaryFiles();
    checkForWork();
}

void Network::onDisconnected()
{
    emit info(tr("Disconnected from %1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort()));
    session.loggedIn = false;
    membership.partnersPresent = false;
    cleanup();
    scheduleConnect(settings.reconnectDelay);
}

void Network::onError(QAbstractSocket::SocketError socketError)
{
    LOG_ERROR << socketError;
    emit info(tr("Error: %1").arg(socket->errorString()));
    session.loggedIn = false;
    membership.partnersPresent = false;
    cleanup();
    scheduleConnect(settings.reconnectDelay);
}

void Network::onPowerChanged(APMState state)
{
    if (state == APMState::Suspend) {
        LOG_DEBUG << "network sleep event";
        // Nothing is to reach the relay while the computer sleeps; the
        // wake-up sets the next attempt.
        asleep = true;
        retryTimer->stop();
        // A wake-up event that never comes must not leave the link closed
        // for good; the guard's time runs only while the computer is awake.
        sleepGuard->start(settings.sleepGuardDelay);
        if (socket && socket->state() != QAbstractSocket::UnconnectedState)
            socket->close();
    } else if (state == APMState::Resume) {
        LOG_DEBUG << "network wakeup event";
        asleep = false;
        sleepGuard->stop();
        scheduleConnect(settings.wakeupDelay);
    }
}

void Network::disconnect()
{
    emit info(tr("disconnect"));
    socket->close();
    cleanup();
}

void Network::cleanup()
{
    for (NetworkObject &record : outgoing.queue) {
        if (record.file && record.file->isOpen())
            record.file->close();
    }
    outgoing.queue.clear();
    outgoing.queued.clear();
    // Whatever was on its way may not have arrived.
    outgoing.recentlySent.clear();
    for (NetworkObject &record : incoming.files)
        record.dropTemporary();
    incoming.files.clear();
    incoming.nonces.clear();
    incoming.bySender.clear();
    incoming.open = 0;
    incoming.inFlight = 0;
    forgetTreeRequests(tr("The connection to the group ended before the master computer answered; the pass "
                          "was given up."));
    // Nothing is in transfer any more, so the totals start again with the
    // next file; otherwise the next percentages would count dropped files.
    outgoing.progress.reset();
    incoming.progress.reset();
    emit receiveFileUpdate(0);
    emit sendFileUpdate(0);
    emit receiveFileCompleted(QString(), 0);
    emit sendFileCompleted(QString(), 0);
}

void Network::armIdleCheck()
{
    if (!idleTimer->isActive())
        idleTimer->start();
}

void Network::onIdleCheck()
{
    // A sender that left or stopped in the middle of a file or a message
    // sends nothing more that would end it.
    dropIdleIncoming();
    dropStaleFragments();
    if (incoming.files.isEmpty() && session.fragments.isEmpty())
        idleTimer->stop();
}

void Network::removeStaleTemporaryFiles()
{
    // Once per folder: at the first login no transfer is open, so every
    // temporary file of a received transfer there is a crash's leftover.
    if (rootDir.isEmpty() || rootDir == staleCheckedRoot)
        return;
    staleCheckedRoot = rootDir;
    const int removed = ReceivedNames::removeStale(rootDir);
    if (removed > 0)
        LOG_INFO << removed << "stale files of received transfers removed";
}

void Network::logCertificateInfo(const QSslCertificate &certificate)
{
    emit info(QStringLiteral("\n== Certificate Info =="));
    emit info(QStringLiteral("CommonName: ") + certificate.subjectInfo(QSslCertificate::CommonName).value(0));
    emit info(QStringLiteral("Organization: ") +
              certificate.subjectInfo(QSslCertificate::Organization).value(0));
    emit info(QStringLiteral("Signed by: ") + certificate.issuerInfo(QSslCertificate::CommonName).value(0));
    emit info(QStringLiteral("Organization: ") +
              certificate.issuerInfo(QSslCertificate::Organization).value(0));
    emit info(QStringLiteral("Effective Date: ") + certificate.effectiveDate().toString());
    emit info(QStringLiteral("Expiry Date: ") + certificate.expiryDate().toString());
}

void Network::logCipherInfo(const QSslCipher &cipher)
{
    emit info(QStringLiteral("\n== Cipher Info =="));
    emit info(QStringLiteral("Authentication: ") + cipher.authenticationMethod());
    emit info(QStringLiteral("Encryption: ") + cipher.encryptionMethod());
    emit info(QStringLiteral("Key Exchange: ") + cipher.keyExchangeMethod());
    emit info(QStringLiteral("Cipher Name: ") + cipher.name());
    emit info(QStringLiteral("Protocol: ") + cipher.protocolString());
    emit info(QStringLiteral("Supported Bits: ") + QString::number(cipher.supportedBits()));
    emit info(QStringLiteral("Used Bits: ") + QString::number(cipher.usedBits()));
    emit info(QStringLiteral("\n"));
}
