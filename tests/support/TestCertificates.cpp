/*
 * Makes short-lived keys and certificates by running openssl inside a temporary folder. Each maker
 * builds an argument list and hands it to run(), which reports failure through the shared error
 * text. makeAuthority() has to succeed before issue(), which signs with the ca.key and ca.pem it
 * leaves behind; makeSelfSigned() needs neither.
 */
#include "support/TestCertificates.h"

#include <QFile>
#include <QProcess>

// These are spliced in after "-new" in each req command. The -nodes option leaves the key
// unencrypted, so openssl never stops to ask for a passphrase.
const QStringList TestCertificates::EcKey = {
    QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
    QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
const QStringList TestCertificates::RsaKey = {QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                                              QStringLiteral("-nodes")};

bool TestCertificates::run(const QStringList &arguments)
{
    QProcess process;
    // The bare file names in the arguments resolve against this folder.
    process.setWorkingDirectory(dir.path());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // An openssl that cannot be started, runs past 60 seconds, crashes or returns a nonzero code
    // fails alike. The exit status is tested before the code because the code means nothing after
    // a crash.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        error = QStringLiteral("openssl %1 failed: %2")
                    .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

bool TestCertificates::makeAuthority(const QStringList &key, const QString &subject)
{
    QStringList ca = {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-new")};
    ca << key << QStringLiteral("-keyout") << QStringLiteral("ca.key") << QStringLiteral("-out")
       << QStringLiteral("ca.pem") << QStringLiteral("-days") << QStringLiteral("2")
       << QStringLiteral("-subj") << subject << QStringLiteral("-addext")
       << QStringLiteral("basicConstraints=critical,CA:TRUE") << QStringLiteral("-addext")
       << QStringLiteral("keyUsage=critical,keyCertSign,cRLSign");
    return run(ca);
}

// Works in two steps: a key with a signing request, then the authority's signature over it. The
// name must not be "ca", or the new key would overwrite the authority's.
bool TestCertificates::issue(const QString &name, const QStringList &key, const QString &subject,
                             const QByteArray &extensions)
{
    QStringList request = {QStringLiteral("req"), QStringLiteral("-new")};
    request << key << QStringLiteral("-keyout") << name + QStringLiteral(".key") << QStringLiteral("-out")
            << name + QStringLiteral(".csr") << QStringLiteral("-subj") << subject;
    // The full path is needed here because QFile resolves names against the test's own working
    // directory, not the one given to openssl.
    QFile ext(path(name + QStringLiteral(".ext")));
    if (!ext.open(QIODevice::WriteOnly) || ext.write(extensions) != extensions.size()) {
        error = QStringLiteral("cannot write the extension file: ") + ext.errorString();
        return false;
    }
    // Closing flushes the buffered lines to disk before openssl reads them.
    ext.close();
    const QStringList sign = {
        QStringLiteral("x509"),        QStringLiteral("-req"),        QStringLiteral("-in"),
        name + QStringLiteral(".csr"), QStringLiteral("-CA"),         QStringLiteral("ca.pem"),
        QStringLiteral("-CAkey"),      QStringLiteral("ca.key"),      QStringLiteral("-CAcreateserial"),
        QStringLiteral("-out"),        name + QStringLiteral(".pem"), QStringLiteral("-days"),
        QStringLiteral("2"),           QStringLiteral("-extfile"),    name + QStringLiteral(".ext")};
    // Signing is skipped when the request fails, so the error text keeps the first cause.
    return run(request) && run(sign);
}

bool TestCertificates::makeSelfSigned(const QString &name, const QStringList &key, const QString &subject,
                                      const QString &altNames)
{
    QStringList args = {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-new")};
    args << key << QStringLiteral("-keyout") << name + QStringLiteral(".key") << QStringLiteral("-out")
         << name + QStringLiteral(".pem") << QStringLiteral("-days") << QStringLiteral("2")
         << QStringLiteral("-subj") << subject;
    // An empty value leaves the option out altogether. With "DNS:localhost" the added argument
    // reads "subjectAltName=DNS:localhost".
    if (!altNames.isEmpty())
        args << QStringLiteral("-addext") << QStringLiteral("subjectAltName=") + altNames;
    return run(args);
}
