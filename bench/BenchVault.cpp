// tandrel-bench vault [MiB] [DIR]: write and read throughput through
// vapiWriteFile/vapiReadFile in 64 KiB blocks against a plain file written and
// read the same way in the same folder. The bench makes its own small vault
// (keychain and empty index) in a temporary folder.

#include "BenchCommand.h"

#include "core/DataStream.h"
#include "vault/VaultAPI.h"
#include "vault/XELCryptoFile.h"
#include "vault/XELKey.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

namespace {
constexpr int Piece = 64 * 1024;
const QString Password = QStringLiteral("bench password");

double rate(qint64 bytes, qint64 ns)
{
    return ns > 0 ? double(bytes) / (1024.0 * 1024.0) / (double(ns) / 1e9) : 0.0;
}

bool makeVault(const QString &folder)
{
    using namespace Coffrex;
    const XELKey master = XELKey::createRandom();
    XELKey wrapped = master;
    // The unwrap passes only XOR keystreams, so they also wrap.
    if (wrapped.unwrap(XELKey(Password, false)) != 0)
        return false;
    QFile chain(folder + QStringLiteral("/keychain.dat"));
    if (!chain.open(QIODevice::WriteOnly))
        return false;
    {
        DataStream out(&chain);
        out << qint32(1) << quint32(1) << QString() << wrapped;
    }
    chain.close();
    QByteArray block;
    {
        DataStream out(&block, QIODevice::WriteOnly);
        out << qint32(0) << QStringLiteral("Bench") << QDateTime::currentDateTime()
            << QDateTime::currentDateTime();
    }
    XELCryptoFile index(folder + QStringLiteral("/index.dat"));
    if (index.openForWrite(QIODevice::WriteOnly | QIODevice::Truncate, 1, &master, 3, QString()) != 0)
        return false;
    {
        DataStream out(&index);
        out << qCompress(block, 6);
    }
    return index.syncAndClose();
}
} // namespace

static BenchCommand cmd("vault", "[MiB, default 256] [DIR]", [](const QStringList &args) {
    // Every interface call writes a debug line; the bench measures the calls, not the console.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    const qint64 total = qint64(args.value(0, QStringLiteral("256")).toInt()) * 1024 * 1024;
    QTemporaryDir dir(args.size() > 1 ? args.at(1) + QStringLiteral("/bench-XXXXXX") : QString());
    if (total <= 0 || !dir.isValid() || !makeVault(dir.path())) {
        fprintf(stderr, "cannot make the bench vault\n");
        return 1;
    }
    VaultHandle vault = nullptr;
    if (vapiOpenVault(&vault, dir.path().toUtf8().constData(), Password.toUtf8().constData()) != 0) {
        fprintf(stderr, "cannot open the bench vault\n");
        return 1;
    }
    std::vector<char> buffer(Piece, 'v');
    QElapsedTimer t;

    t.start();
    VaultFileHandle file = nullptr;
    vapiOpenFile(vault, "/bench.bin", int(QIODevice::WriteOnly), &file);
    for (qint64 at = 0; at < total; at += Piece)
        vapiWriteFile(file, buffer.data(), Piece);
    vapiCloseFile(file);
    const double vaultWrite = rate(total, t.nsecsElapsed());

    t.restart();
    vapiOpenFile(vault, "/bench.bin", int(QIODevice::ReadOnly), &file);
    qint64 read = 0;
    for (qint64 n; (n = vapiReadFile(file, buffer.data(), Piece)) > 0;)
        read += n;
    vapiCloseFile(file);
    const double vaultRead = rate(read, t.nsecsElapsed());
    vapiCloseVault(vault);

    const QString plainPath = dir.filePath(QStringLiteral("plain.bin"));
    t.restart();
    {
        QFile plain(plainPath);
        plain.open(QIODevice::WriteOnly);
        for (qint64 at = 0; at < total; at += Piece)
            plain.write(buffer.data(), Piece);
    }
    const double plainWrite = rate(total, t.nsecsElapsed());
    t.restart();
    {
        QFile plain(plainPath);
        plain.open(QIODevice::ReadOnly);
        while (plain.read(buffer.data(), Piece) > 0) {
        }
    }
    const double plainRead = rate(total, t.nsecsElapsed());

    printf("vault write   %10.1f MiB/s   plain write %10.1f MiB/s   ratio %.2f\n", vaultWrite, plainWrite,
           plainWrite > 0 ? vaultWrite / plainWrite : 0.0);
    printf("vault read    %10.1f MiB/s   plain read  %10.1f MiB/s   ratio %.2f\n", vaultRead, plainRead,
           plainRead > 0 ? vaultRead / plainRead : 0.0);
    printf("read back %lld of %lld bytes; peak RSS %lld KiB\n", read, total, benchPeakRss() / 1024);
    return read == total ? 0 : 1;
});
