#pragma once
// The program that runs the soak's job: the soak's own test executable
// started with SoakChildFlag. It builds the job from the description in
// SoakJobVariable (kept off the command line, since it holds the share's and
// the vault's passwords), runs a real engine on its thread and takes its
// orders one a line on its input:
//   pass   runs one pass, allows every deletion it proposes and waits until
//          they are carried out, then says "proposed ..." for each and
//          "passed <state> <list>=<count>,..." (or "refused <why>" when the
//          engine did not run a pass);
//   stop   ends the program as its end request does: the pass stops where
//          it stands, and the program ends after it;
//   quit   ends the program between passes.
// It says "ready <state file>" once the engine has started; each of its
// lines begins with "@soak ". The engine's detail lines and page notices go
// to the job's log file, its own log to the engine log.

#include "engine/SyncEngine.h"

#include <QByteArray>
#include <QString>

// Test executables list the engine library before the support library on
// the link line; this reference from the test's own object makes the linker
// take the engine's objects that the job's program needs.
[[gnu::used]] static const QMetaObject *const soakChildLinkAnchor = &SyncEngine::staticMetaObject;

extern const char *const SoakChildFlag;
extern const char *const SoakJobVariable;

struct SoakJob
{
    // local, flash, share, share2s, vault or cloud.
    QString kind;
    QString id;
    QString source;
    // A local folder; the folder on the flash drive; the folder in the share
    // or the account; the vault's folder.
    QString destination;
    bool twoWay = true;
    int versions = 0;
    QString driveRoot;
    QString driveSerial;
    QString host;
    quint16 port = 0;
    QString share;
    QString user;
    QString password;
    QString cloudBase;
    QString cloudCertificates;
    QString token;
    QString log;
    QString engineLog;

    QByteArray encode() const;
    static SoakJob decode(const QByteArray &text);
};

int soakChildMain(int argc, char **argv);
