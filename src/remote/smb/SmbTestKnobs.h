#pragma once
// The process-wide knobs of the share client that tests turn to inject
// faults, shorten waits and count what the client did. Only the SMB
// sources that read a knob and the tests include this; every knob is off
// until a test sets it.

#include "core/TestKnob.h"
#include "remote/smb/SmbClient.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <functional>

struct SmbTestKnobs
{
    // Sees, and may change, every listing the library returned, before any
    // caller reads it.
    using ListingHook = std::function<void(const QByteArray &url, QList<SmbDirEntry> *entries)>;
    TestKnob<ListingHook> listingHook;
    // Called before every rename the library is asked for, with both URLs,
    // so a test can make another computer's write land just then.
    using RenameHook = std::function<void(const QByteArray &from, const QByteArray &to)>;
    TestKnob<RenameHook> renameHook;
    // The file the library is loaded from, until it has been loaded once
    // (empty: "libsmbclient.so.0").
    TestKnob<QByteArray> libraryFile;
    // The time-out of contexts made from now on that name none (0 or less:
    // SmbClient::DefaultTimeoutMs), so that a test of a server that stopped
    // answering need not wait the real one.
    std::atomic<int> defaultTimeoutMs{0};
    // Called after every block an SMBFile transfer moved, with the bytes so
    // far. Set while no transfer runs.
    std::function<void(qint64 bytes)> afterTransferBlock;

    // What the client counts: the calls that set up a session now, the most
    // at the same time since the last reset (never more than one), and the
    // turns of setups granted so far.
    std::atomic<int> setupsNow{0};
    std::atomic<int> mostSetupsAtOnce{0};
    std::atomic<int> setupsGranted{0};
    void resetMostSetupsAtOnce() { mostSetupsAtOnce = setupsNow.load(); }
};

SmbTestKnobs &smbTestKnobs();
