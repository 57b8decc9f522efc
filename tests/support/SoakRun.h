#pragma once
// One run of the soak: a job of one destination kind, users who change both
// sides between and during its passes, one kind of fault at random moments,
// and the final passes until two in a row have nothing to do; then the
// oracle counts what went wrong (SoakOracle).
//
// Kinds: local (a local folder), flash (the job's folder on a FAT or exFAT
// drive in user space), share and share2s (a folder of a share on the
// suite's Samba server; share2s lists 2-second times, as a router sharing a
// FAT disk does), vault, cloud (a folder of the stand-in's account). On the
// share and the vault the destination's users are also another computer
// (the share's own client; the vault's library in this program while the
// job's program has let the vault go); in the account they are the service's
// other clients.
//
// Faults: calm (none), kill (SIGKILL inside a pass), stop (the program's end
// inside a pass), restart (the program ended and started again between
// passes), twice (two interruptions in a row, across the restart between
// them), cut (the power cut inside a pass on the disk that holds the job's
// state and one of its sides), full (the source, the destination or the
// state's disk filled to the last byte for a while), server (the share's
// server killed, or the account's service gone, inside a pass, and back
// after it).
//
// The seed decides everything the users do and where faults fall; the
// moments inside a pass come from a clock of their own, so how long passes
// take changes where an interruption falls, not what the users do.

#include "support/SoakOracle.h"

#include <QString>
#include <QStringList>

#include <memory>

class SambaServer;
class SoakCloudHost;

// The servers the runs of one process share, started when a run first
// needs them.
class SoakServers
{
public:
    SoakServers();
    ~SoakServers();
    // dosTimes: the server lists 2-second times.
    SambaServer *share(bool dosTimes, QString *error);
    SoakCloudHost *cloud(QString *error);

private:
    std::unique_ptr<SambaServer> shares[2];
    std::unique_ptr<SoakCloudHost> account;
};

struct SoakSettings
{
    quint32 seed = 1;
    QString kind;
    QString fault;
    int rounds = 12;
    // 1 two-way, 0 one-way, -1 as the seed draws it.
    int twoWay = -1;
    // Where a failed run's log and history go (nothing kept when empty).
    QString keep;

    static QStringList kinds();
    static QStringList faults();
    // The faults that apply to a kind (a server only where there is one).
    static QStringList faultsOf(const QString &kind);
};

struct SoakResult
{
    SoakSettings settings;
    bool twoWay = true;
    int versions = 0;
    // What the destination stands on, where the kind leaves a choice (the
    // drive's file system).
    QString volume;
    // The fault "full": which disk or account was filled (source, state, destination).
    QString fullPlace;
    int passes = 0;
    int kills = 0;
    int stops = 0;
    int cuts = 0;
    int fills = 0;
    int serverKills = 0;
    int restarts = 0;
    int duringEdits = 0;
    int refused = 0;
    SoakCounts counts;
    // A run that could not be carried out (a tool, a server, a child that
    // would not start): counted as a failure of its own.
    QString error;

    bool ok() const { return error.isEmpty() && counts.total() == 0; }
    // "kind=... fault=... seed=... ... ok=1" for the report.
    QString line() const;
    // The failure in words, with the first findings.
    QString failure() const;
};

class SoakRun
{
public:
    SoakRun(const SoakSettings &settings, SoakServers &servers);
    ~SoakRun();
    SoakRun(const SoakRun &) = delete;
    SoakRun &operator=(const SoakRun &) = delete;

    // The whole run; the result says how it went.
    SoakResult run();

    // What the oracle was given and the trees it checked, for the test of
    // the oracle itself.
    const SoakOracle &oracle() const;
    const SoakTree *finalTrees() const;

private:
    class Impl;
    std::unique_ptr<Impl> d;
};
