#pragma once
// A stand-in for an Internet gateway device, speaking the UPnP wire format:
// an SSDP responder that answers M-SEARCH requests on the multicast group
// 239.255.255.250:1900 with the location of its device description, an HTTP
// server on 127.0.0.1 that serves that description (an
// InternetGatewayDevice with one WANIPConnection service), and the SOAP
// control endpoint of that service: GetStatusInfo, GetExternalIPAddress,
// AddPortMapping and DeletePortMapping, with UPnP error replies.
//
// Multicast must never leave the machine: start it only inside a network
// namespace of the test's own (the caller checks that). Knobs: refuse every
// new mapping, and a record of the mappings and of every control request.
// Lives on the thread that starts it, which must keep its event loop
// running while a client waits for an answer.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;

class GatewayStandIn : public QObject
{
    Q_OBJECT

public:
    struct Mapping
    {
        QString externalPort;
        QString protocol;
        QString internalPort;
        QString internalClient;
        QString description;
        QString leaseDuration;
    };

    explicit GatewayStandIn(QObject *parent = nullptr);
    ~GatewayStandIn() override;

    bool start();
    QString lastError() const { return error; }

    QString externalAddress = QStringLiteral("81.2.69.160");
    // AddPortMapping answers with error 718 (ConflictInMappingEntry).
    bool refuseMappings = false;

    // Current mappings by "port/protocol".
    QMap<QString, Mapping> mappings() const { return table; }
    // Every control action received, in order.
    QStringList actions() const { return received; }

signals:
    void actionReceived(QString action);

private:
    void onDatagrams();
    void onConnection();
    void onReadable(QTcpSocket *socket);
    QByteArray description() const;
    QByteArray control(const QByteArray &body, int &status);

    QUdpSocket *ssdp = nullptr;
    QTcpServer *http = nullptr;
    QHash<QTcpSocket *, QByteArray> buffers;
    QMap<QString, Mapping> table;
    QStringList received;
    QString error;
};
