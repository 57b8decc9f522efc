/*
 * Carries process signals into the Qt event loop. The constructor opens the socket pair and its
 * notifier before it installs the handler, and the destructor undoes this in reverse. The
 * descriptors are file-wide because a handler receives no object.
 */
#include "app/TerminationSignals.h"

#include "core/LogDevice.h"

#include <QSocketNotifier>

#include <cerrno>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int pipeEnds[2] = {-1, -1};
const int Handled[] = {SIGTERM, SIGINT, SIGHUP};

// Runs in the signal's context: only async-signal-safe calls.
void onSignal(int)
{
    const char byte = 1;
    // The write may change errno under the code it interrupted.
    const int saved = errno;
    if (::write(pipeEnds[0], &byte, 1) < 0) {
        // A full pipe holds a request already.
    }
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
    // A second instance stops here while the first holds the pair; its null notifier keeps its
    // destructor from touching the first one's handlers.
    if (pipeEnds[0] >= 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeEnds) != 0) {
        LOG_WARNING << "end requests by process signal are not followed";
        return;
    }
    notifier = new QSocketNotifier(pipeEnds[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationSignals::onReadable);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : Handled)
        ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    if (!notifier)
        return;
    // Handlers go first, or a late signal would write to a closed or reused descriptor.
    for (int number : Handled)
        ::signal(number, SIG_DFL);
    delete notifier;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void TerminationSignals::onReadable()
{
    char bytes[16];
    const ssize_t got = ::read(pipeEnds[1], bytes, sizeof bytes);
    // Three pending bytes give three emissions; a failed read returns -1 and gives none.
    for (ssize_t i = 0; i < got; ++i)
        emit terminationRequested();
}
