/*
 * Plays a UPnP internet gateway on this machine for code that asks a router for port mappings. A
 * client searches by SSDP multicast, gets the place of a device description served over HTTP,
 * reads the control path there and posts SOAP actions to it, which control() answers from a table
 * of mappings. start() must open the HTTP server before the SSDP socket, as the search replies
 * carry its port. Sockets are served from signals in the event loop, so a test has to keep that
 * running.
 */
#include "support/GatewayStandIn.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QXmlStreamReader>

namespace {

const QHostAddress SsdpGroup(QStringLiteral("239.255.255.250"));
constexpr quint16 SsdpPort = 1900;
// Stands both in the description and as the namespace of the answers, so a client finds in an
// answer the type it read before.
const QByteArray ServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";
// The search replies and the root device of the description have to give the same identifier.
const QByteArray DeviceUuid = "uuid:6b1c2a0e-1f6d-4c3b-9a57-0d2e8f4a7c11";

// Content-Length counts the bytes of the encoded body. A status other than 200 and 404 gets the
// reason of a 500, the only other one used here.
QByteArray httpReply(int status, const QByteArray &contentType, const QByteArray &body)
{
    const QByteArray reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Internal Server Error";
    return "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

QByteArray envelope(const QByteArray &body)
{
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           body + "</s:Body></s:Envelope>\r\n";
}

// The UPnP code travels inside the SOAP fault, so 714 becomes the errorCode element. The HTTP
// status is separate: the caller sets it to 500 itself.
QByteArray fault(int code, const QByteArray &description)
{
    return envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                    QByteArray::number(code) + "</errorCode><errorDescription>" + description +
                    "</errorDescription></UPnPError></detail></s:Fault>");
}

// The answer's element is the action's name with Response added, as in
// GetExternalIPAddressResponse. Values are escaped, so a text with & or < keeps the XML well
// formed. An empty list gives an empty element, the plain success of an action that returns
// nothing.
QByteArray response(const QString &action, const QList<QPair<QByteArray, QString>> &values)
{
    QByteArray body = "<u:" + action.toUtf8() + "Response xmlns:u=\"" + ServiceType + "\">";
    for (const auto &value : values)
        body += "<" + value.first + ">" + value.second.toHtmlEscaped().toUtf8() + "</" + value.first + ">";
    return envelope(body + "</u:" + action.toUtf8() + "Response>");
}

// One name makes all three paths: IPConn gives /ctl/IPConn, /evt/IPConn and /IPConn.xml. Of the
// paths made this way onReadable() serves /ctl/IPConn alone; the others end in a 404.
QByteArray service(const QByteArray &type, const QByteArray &id, const QByteArray &name)
{
    return "<service><serviceType>" + type + "</serviceType><serviceId>" + id +
           "</serviceId><controlURL>/ctl/" + name + "</controlURL><eventSubURL>/evt/" + name +
           "</eventSubURL><SCPDURL>/" + name + ".xml</SCPDURL></service>";
}

} // namespace

GatewayStandIn::GatewayStandIn(QObject *parent) : QObject(parent) {}

GatewayStandIn::~GatewayStandIn()
{
    // keys() is a copy, which the loop needs: abort() can emit disconnected, whose handler takes
    // the socket out of buffers.
    for (QTcpSocket *socket : buffers.keys())
        socket->abort();
}

bool GatewayStandIn::start()
{
    http = new QTcpServer(this);
    // Port 0 lets the system pick a free port, so test runs beside each other do not collide.
    if (!http->listen(QHostAddress::LocalHost, 0)) {
        error = http->errorString();
        return false;
    }
    connect(http, &QTcpServer::newConnection, this, &GatewayStandIn::onConnection);
    ssdp = new QUdpSocket(this);
    // The SSDP port is fixed and another program may listen on it already; sharing the address
    // lets both bind it.
    if (!ssdp->bind(QHostAddress::AnyIPv4, SsdpPort,
                    QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint) ||
        !ssdp->joinMulticastGroup(SsdpGroup)) {
        error = ssdp->errorString();
        return false;
    }
    connect(ssdp, &QUdpSocket::readyRead, this, &GatewayStandIn::onDatagrams);
    return true;
}

void GatewayStandIn::onDatagrams()
{
    // One readyRead can stand for several datagrams, and the signal does not come again while some
    // are left unread, so all are taken here.
    while (ssdp->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = ssdp->receiveDatagram();
        const QList<QByteArray> lines = datagram.data().split('\n');
        // The group also carries announcements of other devices, which are no searches and get no
        // reply.
        if (lines.isEmpty() || !lines.first().startsWith("M-SEARCH"))
            continue;
        QByteArray searched;
        for (const QByteArray &line : lines) {
            // Header names may come in either case, so the name is compared in upper case while
            // the value is cut from the line as sent. From "ST: ssdp:all" the three characters of
            // the name go, and trimming takes the space and the carriage return.
            if (line.toUpper().startsWith("ST:"))
                searched = line.mid(3).trimmed();
        }
        // A gateway answers for itself and for the services it holds.
        if (searched != "ssdp:all" && searched != "upnp:rootdevice" &&
            !searched.contains("InternetGateway") && !searched.contains("WANIPConnection") &&
            !searched.contains("WANConnectionDevice"))
            continue;
        const QByteArray reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + searched +
                                 "\r\nUSN: " + DeviceUuid + "::" + searched +
                                 "\r\nEXT:\r\nSERVER: Linux/6 UPnP/1.1 GatewayStandIn/1.0\r\nLOCATION: "
                                 "http://127.0.0.1:" +
                                 QByteArray::number(http->serverPort()) + "/rootDesc.xml\r\n\r\n";
        // The reply goes straight to the port the search came from and not to the group, as SSDP
        // has it.
        ssdp->writeDatagram(reply, datagram.senderAddress(), quint16(datagram.senderPort()));
    }
}

void GatewayStandIn::onConnection()
{
    // One newConnection can stand for several waiting clients. Each gets a buffer of its own,
    // which goes with the connection; deleteLater is needed because the handler runs inside a
    // signal of that very socket.
    while (QTcpSocket *socket = http->nextPendingConnection()) {
        buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

// Collects a request until it is whole, answers it and closes the connection. TCP may deliver the
// head and the body in pieces, so the early returns just wait for the next readyRead with the
// bytes so far kept.
void GatewayStandIn::onReadable(QTcpSocket *socket)
{
    // Refers into the hash, so it must not be used once the socket may have disconnected: that
    // handler removes the entry.
    QByteArray &buffer = buffers[socket];
    buffer += socket->readAll();
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QList<QByteArray> head = buffer.left(end).split('\n');
    int length = 0;
    for (const QByteArray &line : head) {
        // The name with its colon is 15 characters long. Without this header the length stays 0
        // and the request ends with the blank line.
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toInt();
    }
    // The 4 is the blank line that ends the head: with 120 bytes before it and a length of 300,
    // the request is whole at 424 bytes.
    if (buffer.size() < end + 4 + length)
        return;
    const QList<QByteArray> requestLine = head.first().trimmed().split(' ');
    // value() gives an empty text where the request line is too short, which then ends in the 404
    // below.
    const QByteArray method = requestLine.value(0);
    const QByteArray path = requestLine.value(1);
    const QByteArray body = buffer.mid(end + 4, length);
    // Emptied before the reply, so that bytes still coming in do not get the same request answered
    // twice.
    buffer.clear();

    QByteArray reply;
    if (method == "GET" && path == "/rootDesc.xml") {
        reply = httpReply(200, "text/xml; charset=\"utf-8\"", description());
    } else if (method == "POST" && path == "/ctl/IPConn") {
        int status = 200;
        // control() changes status only when it returns a fault, so it has to start as 200.
        const QByteArray answer = control(body, status);
        reply = httpReply(status, "text/xml; charset=\"utf-8\"", answer);
    } else {
        reply = httpReply(404, "text/plain", "not here");
    }
    socket->write(reply);
    // Closes only after the written reply has gone out, and matches the Connection: close in its
    // head.
    socket->disconnectFromHost();
}

// Nests the devices as UPnP lays a gateway out: the gateway holds a WAN device, that holds a
// connection device, and the service with the mappings sits in the innermost one. A client walks
// down this tree to find the control path.
QByteArray GatewayStandIn::description() const
{
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
           "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
           "<friendlyName>Gateway stand-in</friendlyName><manufacturer>Tests</manufacturer>"
           "<modelName>stand-in</modelName><UDN>" +
           DeviceUuid + "</UDN><serviceList>" +
           service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "urn:upnp-org:serviceId:L3Forwarding1",
                   "L3F") +
           "</serviceList><deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
           "<friendlyName>WAN device</friendlyName><UDN>uuid:6b1c2a0e-1f6d-4c3b-9a57-0d2e8f4a7c12</UDN>"
           "<serviceList>" +
           service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
                   "urn:upnp-org:serviceId:WANCommonIFC1", "CmnIfCfg") +
           "</serviceList><deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
           "<friendlyName>WAN connection</friendlyName><UDN>uuid:6b1c2a0e-1f6d-4c3b-9a57-0d2e8f4a7c13</UDN>"
           "<serviceList>" +
           service(ServiceType, "urn:upnp-org:serviceId:WANIPConn1", "IPConn") +
           "</serviceList></device></deviceList></device></deviceList></device></root>\r\n";
}

QByteArray GatewayStandIn::control(const QByteArray &body, int &status)
{
    // The action is the first element inside the SOAP body; its children
    // are the arguments.
    QXmlStreamReader xml(body);
    QString action;
    QHash<QString, QString> arguments;
    int depth = 0;
    int actionDepth = -1;
    // In a usual request Envelope has depth 1, Body 2, the action 3 and its arguments 4. name()
    // leaves out the prefix, so u:AddPortMapping is read as AddPortMapping. A parse error ends the
    // loop as well; if no action was read by then, its name stays empty and the answer is fault
    // 401.
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            ++depth;
            if (actionDepth < 0 && xml.name() != QLatin1String("Envelope") &&
                xml.name() != QLatin1String("Body")) {
                action = xml.name().toString();
                actionDepth = depth;
            } else if (actionDepth > 0 && depth == actionDepth + 1) {
                const QString name = xml.name().toString();
                arguments.insert(name, xml.readElementText());
                // readElementText() has already read the argument's end tag, so the branch for end
                // elements does not see it and the depth is lowered here. Otherwise the second
                // argument would count as depth 5 and be missed.
                --depth;
            }
        } else if (xml.isEndElement()) {
            --depth;
        }
    }
    // Noted before it is handled, so refused and unknown actions are listed too. A slot called
    // directly by the signal still sees the table as it was before the action.
    received << action;
    emit actionReceived(action);

    // Port and protocol together name a mapping: 22000/TCP and 22000/UDP are two entries. Actions
    // without these arguments get a bare slash, which they do not use.
    const QString key = arguments.value(QStringLiteral("NewExternalPort")) + QLatin1Char('/') +
                        arguments.value(QStringLiteral("NewProtocol"));
    if (action == QLatin1String("GetStatusInfo")) {
        return response(action, {{"NewConnectionStatus", QStringLiteral("Connected")},
                                 {"NewLastConnectionError", QStringLiteral("ERROR_NONE")},
                                 {"NewUptime", QStringLiteral("4711")}});
    }
    if (action == QLatin1String("GetExternalIPAddress"))
        return response(action, {{"NewExternalIPAddress", externalAddress}});
    if (action == QLatin1String("GetConnectionTypeInfo")) {
        return response(action, {{"NewConnectionType", QStringLiteral("IP_Routed")},
                                 {"NewPossibleConnectionTypes", QStringLiteral("IP_Routed")}});
    }
    if (action == QLatin1String("AddPortMapping")) {
        // Refuses before the arguments are looked at, and leaves the table as it is.
        if (refuseMappings) {
            status = 500;
            return fault(718, "ConflictInMappingEntry");
        }
        Mapping mapping;
        mapping.externalPort = arguments.value(QStringLiteral("NewExternalPort"));
        mapping.protocol = arguments.value(QStringLiteral("NewProtocol"));
        mapping.internalPort = arguments.value(QStringLiteral("NewInternalPort"));
        mapping.internalClient = arguments.value(QStringLiteral("NewInternalClient"));
        mapping.description = arguments.value(QStringLiteral("NewPortMappingDescription"));
        mapping.leaseDuration = arguments.value(QStringLiteral("NewLeaseDuration"));
        if (mapping.internalClient.isEmpty()) {
            status = 500;
            return fault(402, "Invalid Args");
        }
        // A mapping with the same port and protocol is replaced without a conflict, so a client
        // can renew its own.
        table.insert(key, mapping);
        return response(action, {});
    }
    if (action == QLatin1String("DeletePortMapping")) {
        // Removing a mapping that is not there is a fault, so a second delete of the same one gets
        // 714.
        if (!table.remove(key)) {
            status = 500;
            return fault(714, "NoSuchEntryInArray");
        }
        return response(action, {});
    }
    status = 500;
    return fault(401, "Invalid Action");
}
