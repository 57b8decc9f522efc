/*
 * Maps one TCP port on the gateway and keeps that mapping alive with a single-shot timer.
 * setPortMap does the main work: it discovers devices, picks a gateway into urls and data, adds
 * the mapping and starts the timer, whose timeout calls setPortMap again with the stored port.
 * delPortMap and onFinished undo the mapping through the gateway picked last, so they need mapped
 * set and the URLs still held. haveUrls records whether urls has strings to free, which
 * releaseGateway does.
 */
#include "peer/UPNP.h"

#include "core/LogDevice.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QThread>
#include <QTimer>

#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstring>

namespace {
// The lease is given in seconds, as text: 900 s against a renewal after 600 s leaves 300 s to
// renew before the mapping lapses. LeaseRenewal has to stay below it.
constexpr char LeaseDuration[] = "900";
// The gateway knows a mapping by its outside port and protocol, so adding and deleting must pass
// the same value.
constexpr char Protocol[] = "TCP";
constexpr char Description[] = "XEL";
constexpr unsigned char DiscoveryTtl = 2;

// The library's calls changed their arguments over its versions.
UPNPDev *discover(int *error)
{
#if MINIUPNPC_API_VERSION >= 14
    return upnpDiscover(UPNP::DiscoveryWait, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, DiscoveryTtl, error);
#else
    return upnpDiscover(UPNP::DiscoveryWait, nullptr, nullptr, 0, 0, error);
#endif
}

// 1 for a valid gateway that is connected, in every version; the newer ones
// tell apart one whose external address is reserved (2), whose mapping no
// one outside could reach.
int validGateway(UPNPDev *devices, UPNPUrls *urls, IGDdatas *data, char *lanAddress, int lanLength)
{
#if MINIUPNPC_API_VERSION >= 18
    // The newer signature demands a buffer for the outside address; its content is dropped here,
    // since getExternalIp asks for the address separately.
    char wanAddress[64] = {};
    return UPNP_GetValidIGD(devices, urls, data, lanAddress, lanLength, wanAddress, int(sizeof wanAddress));
#else
    return UPNP_GetValidIGD(devices, urls, data, lanAddress, lanLength);
#endif
}
} // namespace

UPNP::UPNP(QObject *parent) : QObject(parent)
{
    std::memset(&urls, 0, sizeof(urls));
    std::memset(&data, 0, sizeof(data));
}

UPNP::~UPNP()
{
    releaseGateway();
}

// Calling this twice in a row does no harm: haveUrls is false by then, so nothing is freed again.
// data keeps its old content.
void UPNP::releaseGateway()
{
    if (haveUrls)
        FreeUPNPUrls(&urls);
    std::memset(&urls, 0, sizeof(urls));
    haveUrls = false;
}

void UPNP::ensureLeaseTimer()
{
    // A mapping made before onStarted still gets its renewal.
    if (leaseTimer)
        return;
    // Creating the timer here, not in the constructor, puts it on the thread that runs the slots,
    // where a QTimer has to be started and stopped.
    leaseTimer = new QTimer(this);
    leaseTimer->setSingleShot(true);
    leaseTimer->setInterval(LeaseRenewal);
    connect(leaseTimer, &QTimer::timeout, this, &UPNP::slotLeaseTimerCallBack);
}

QString UPNP::localIpAddress()
{
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    for (const QHostAddress &address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol &&
            address != QHostAddress(QHostAddress::LocalHost))
            return address.toString();
    }
    return QString();
}

// Reads urls and data, so a gateway must have been chosen before the call.
QString UPNP::getExternalIp()
{
    char external[64];
    std::memset(external, 0, sizeof(external));
    const int result = UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, external);
    if (result != 0) {
        LOG_DEBUG << "GetExternalIPAddress failed with error" << result << strupnperror(result);
        return QString();
    }
    return QString::fromLatin1(external);
}

void UPNP::setPortMap(const QString &port)
{
    LOG_DEBUG << "upnp port map" << QThread::currentThread();
    ensureLeaseTimer();
    localIp = localIpAddress();
    emit signalLocalIp(localIp);
    emit portMapperProgress(1, tr("local ipnumber is ") + localIp);
    // On a renewal the argument refers to this very member, and assigning a QString to itself
    // changes nothing. The stored text serves later renewals and the deletion.
    this->port = port;

    int error = 0;
    UPNPDev *devices = discover(&error);
    // This exit comes before releaseGateway, so the gateway of an earlier mapping stays held and
    // can still be asked to delete it. The timer is not started again.
    if (error != 0) {
        LOG_DEBUG << "upnpDiscover returned " << error << strupnperror(error);
        emit portMapperProgress(2, tr("UPnP discover failed"));
        emit portMapped(false);
        freeUPNPDevlist(devices);
        return;
    }
    emit portMapperProgress(2, tr("UPnP discover succesful"));

    // A renewal chooses the gateway again; the old description is released first.
    releaseGateway();
    char lanAddress[64];
    std::memset(lanAddress, 0, sizeof(lanAddress));
    const int found = validGateway(devices, &urls, &data, lanAddress, int(sizeof(lanAddress)));
    // Any non-zero answer counts as filled URLs, so the branch for an unusable gateway (2, for
    // example) frees them too.
    haveUrls = found != 0;
    if (found == 1) {
        // The named byte arrays keep the text alive during the call. Port "5000" maps the
        // gateway's port 5000 to port 5000 of localIp; the null remote host admits any sender.
        const QByteArray portText = port.toUtf8();
        const QByteArray client = localIp.toUtf8();
        const int added = UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, portText.constData(),
                                              portText.constData(), client.constData(), Description, Protocol,
                                              nullptr, LeaseDuration);
        if (added == 0) {
            this->mapped = true;
            emit signalExternalIp(getExternalIp());
            emit portMapperProgress(4, tr("UPnP PortMap active on %1").arg(getExternalIp()));
            emit portMapped(true);
            leaseTimer->start();
        } else {
            emit portMapperProgress(4, tr("UPnP PortMap failed"));
            emit portMapped(false);
        }
    } else {
        LOG_DEBUG << "getValidIGD returned" << found << strupnperror(found);
        releaseGateway();
        emit portMapperProgress(3, tr("UPnP no capable device found"));
        emit portMapped(false);
    }
    freeUPNPDevlist(devices);
}

void UPNP::delPortMap()
{
    // Turning the mapping off also ends its renewals; otherwise the next one
    // would map the port again.
    if (leaseTimer)
        leaseTimer->stop();
    // The two flags are tested first, so the gateway is asked for its state only when there is
    // something to delete.
    if (!mapped || !haveUrls || !UPNPIGD_IsConnected(&urls, &data)) {
        LOG_DEBUG << "delete portMap called but not connected";
        emit portMapperProgress(0, tr("UPnP inactive"));
        return;
    }
    const QByteArray portText = port.toUtf8();
    const int result = UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, portText.constData(),
                                              Protocol, nullptr);
    // Sent whatever the result. After a failure mapped and the URLs stay, so a later delPortMap or
    // onFinished can try again.
    emit portMapped(false);
    if (result != 0) {
        LOG_DEBUG << "DeletePortMapping failed with error" << result << strupnperror(result);
        emit portMapperProgress(0, tr("UPnP delete PortMap failed"));
        return;
    }
    mapped = false;
    releaseGateway();
    emit portMapperProgress(0, tr("UPnP delete PortMap succesful"));
}

void UPNP::onStarted()
{
    LOG_DEBUG << "upnp started" << QThread::currentThread();
    ensureLeaseTimer();
}

void UPNP::slotLeaseTimerCallBack()
{
    LOG_DEBUG << "Refreshing the port-lease-time";
    setPortMap(port);
}

void UPNP::onFinished()
{
    LOG_DEBUG << "upnp finished" << QThread::currentThread();
    if (leaseTimer)
        leaseTimer->stop();
    // The same conditions as in delPortMap, but this path emits no signals.
    if (!mapped || !haveUrls || !UPNPIGD_IsConnected(&urls, &data))
        return;
    LOG_DEBUG << "portmapper connected, closing...";
    const QByteArray portText = port.toUtf8();
    const int result = UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, portText.constData(),
                                              Protocol, nullptr);
    if (result != 0) {
        qWarning("portmapper close failed");
        return;
    }
    LOG_DEBUG << "portmapper close succesful";
    mapped = false;
    releaseGateway();
}
