#pragma once
// Port mapping on the local network's Internet gateway device through
// miniupnpc: maps a TCP port to this computer, renews the mapping every
// 600000 ms while it succeeds, removes it on request or when its thread
// ends, and reports each stage through signals.
//
// Thread and owner: every call blocks the thread that owns the object for as
// long as the gateway takes to answer (discovery alone up to 2000 ms), so it
// belongs on a thread of its own; its owner connects that thread's started
// and finished signals to onStarted and onFinished.

#include <QObject>
#include <QString>

#include <miniupnpc/miniupnpc.h>

class QTimer;

class UPNP : public QObject
{
    Q_OBJECT

public:
    static constexpr int LeaseRenewal = 600000;
    static constexpr int DiscoveryWait = 2000;

    explicit UPNP(QObject *parent = nullptr);
    ~UPNP() override;

    // The gateway's external address as text; empty when it cannot be read.
    QString getExternalIp();
    // The first IPv4 address of this computer other than 127.0.0.1; empty when none.
    static QString localIpAddress();

public slots:
    void setPortMap(const QString &port);
    void delPortMap();
    void onStarted();
    void onFinished();

signals:
    void signalLocalIp(QString local_ip_address);
    void signalExternalIp(QString external_ip_address);
    void portMapped(bool result);
    void portMapperProgress(int stage, QString text);

private slots:
    void slotLeaseTimerCallBack();

private:
    void ensureLeaseTimer();
    void releaseGateway();

    QString localIp;
    QString port;
    UPNPUrls urls;
    IGDdatas data;
    bool haveUrls = false;
    // A mapping was made and not yet removed: only then is there one to delete.
    bool mapped = false;
    QTimer *leaseTimer = nullptr;
};
