// The stand-in's hook into the program's cloud settings, in a file of its
// own: test executables that use the support library without the cloud
// library never link it.

#include "support/DropboxStandIn.h"

#include <QSslConfiguration>

void DropboxStandIn::serveClients(const QList<CloudSettings::Key> &hosts, int requestTimeoutMs,
                                  int blockTimeoutMs)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(caCertificates());
    QSslConfiguration::setDefaultConfiguration(tls);
    const QString base = baseUrl().toString();
    for (CloudSettings::Key key : hosts)
        CloudSettings::setValue(key, base);
    CloudSettings::setValue(CloudSettings::RequestTimeoutMs, QString::number(requestTimeoutMs));
    if (blockTimeoutMs > 0)
        CloudSettings::setValue(CloudSettings::BlockTimeoutMs, QString::number(blockTimeoutMs));
    // A fault that the clients try again is answered again at once; a test
    // that wants the service's own wait sends a Retry-After.
    CloudSettings::setValue(CloudSettings::RetryBaseMs, QStringLiteral("10"));
}
