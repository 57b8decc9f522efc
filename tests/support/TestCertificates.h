#pragma once
// Certificates for the loopback TLS servers of the tests, made per run with
// the openssl command line in a temporary folder of their own: a test
// authority, certificates it issues, or a self-signed one. Files are named
// after what they hold: "<name>.key", "<name>.pem" ("ca" for the authority).
// Owned by the server that uses them, on the test's thread.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class TestCertificates
{
public:
    // Key options of "openssl req": a P-256 key, or a 2048-bit RSA key.
    static const QStringList EcKey;
    static const QStringList RsaKey;

    bool isValid() const { return dir.isValid(); }
    QString path(const QString &file) const { return dir.filePath(file); }
    // Why the last step failed.
    QString errorString() const { return error; }

    // Runs openssl with the arguments in the folder; false with the output
    // in errorString otherwise.
    bool run(const QStringList &arguments);
    // The authority "ca" (a CA certificate for signing certificates and lists).
    bool makeAuthority(const QStringList &key, const QString &subject);
    // A certificate "name" issued by the authority with the given extension
    // lines (an openssl extension file).
    bool issue(const QString &name, const QStringList &key, const QString &subject,
               const QByteArray &extensions);
    // A self-signed certificate "name"; altNames is the subjectAltName value,
    // or empty.
    bool makeSelfSigned(const QString &name, const QStringList &key, const QString &subject,
                        const QString &altNames);

private:
    QTemporaryDir dir;
    QString error;
};
