#pragma once
// The time a test gives a server's answer. On a loaded machine (a suite
// under the sanitizers beside other work on the same two cores) the suite's
// own Samba server may take longer than the share client's 20 s to answer
// one request; a test that needs the answer gives it the time the load
// takes, and only a test of a server that stopped answering waits less.
// Header only: the test's own object calls the share client, so only tests
// that link it include this.

#include "remote/smb/SmbClient.h"
#include "remote/smb/SmbTestKnobs.h"

constexpr int LoadedMachineAnswerMs = 180000;

inline void giveServersTheTimeOfALoadedMachine()
{
    smbTestKnobs().defaultTimeoutMs.store(LoadedMachineAnswerMs);
}

// A time-out a test wants to see fire (packets dropped on purpose) still has
// to outlast the answers the test needs before the fault: under the
// sanitizers beside busy loops a scan's answer took more than 6 s. The
// normal build keeps the short wait, so the suite stays quick.
constexpr int timeOutOfALoadedMachine(int ms)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return ms * 5 / 2;
#else
    return ms;
#endif
}
