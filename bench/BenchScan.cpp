// tandrel-bench scan DIR: the folder-state database on a real tree. Times the
// first scan, a rescan that finds no change, writing and reading the state
// file, and a rescan against an empty baseline (every entry new, one log line
// each), and prints one line of JSON.

#include "BenchCommand.h"

#include "core/Folder.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>

namespace {

double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

int runScan(const QStringList &args)
{
    if (args.size() != 1 || !QFileInfo(args.first()).isDir()) {
        fprintf(stderr, "usage: tandrel-bench scan DIR\n");
        return 2;
    }
    const QString dir = QFileInfo(args.first()).absoluteFilePath();
    QTemporaryDir stateDir;
    if (!stateDir.isValid()) {
        fprintf(stderr, "no temporary folder for the state file\n");
        return 1;
    }
    const QString statePath = stateDir.filePath(QStringLiteral("bench.sync"));

    Folder folder;
    folder.setup(dir, {}, {}, {});
    QElapsedTimer timer;
    timer.start();
    folder.update(false);
    const double initial = seconds(timer);

    timer.restart();
    folder.update(false);
    const double rescan = seconds(timer);

    timer.restart();
    const int written = folder.writeState(statePath);
    const double write = seconds(timer);

    Folder reader;
    timer.restart();
    const int read = reader.readState(statePath, false);
    const double readTime = seconds(timer);
    if (written != 0 || read != 0 || reader.files.size() != folder.files.size()) {
        fprintf(stderr, "state file round trip failed: write %d, read %d\n", written, read);
        return 1;
    }

    Folder fresh;
    fresh.setup(dir, {}, {}, {});
    fresh.initialised = true;
    timer.restart();
    fresh.update(false);
    const double allNew = seconds(timer);

    QJsonObject out;
    out.insert(QStringLiteral("entries"), folder.files.size() + folder.folders.size());
    out.insert(QStringLiteral("initial_s"), initial);
    out.insert(QStringLiteral("rescan_s"), rescan);
    out.insert(QStringLiteral("write_s"), write);
    out.insert(QStringLiteral("read_s"), readTime);
    out.insert(QStringLiteral("all_new_rescan_s"), allNew);
    out.insert(QStringLiteral("state_bytes"), QFileInfo(statePath).size());
    out.insert(QStringLiteral("peak_rss_bytes"), benchPeakRss());
    // With TANDREL_BENCH_LOG the scanner's lines fill standard output, which
    // a measurement of their cost sends to /dev/null; the result then goes
    // to standard error.
    FILE *result = qEnvironmentVariableIsSet("TANDREL_BENCH_LOG") ? stderr : stdout;
    fprintf(result, "%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return 0;
}

BenchCommand cmd("scan", "DIR", runScan);

} // namespace
