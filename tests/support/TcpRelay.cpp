/*
 * Passes bytes between clients and a loopback server, and can freeze connections without closing
 * them. The accept thread pairs each client with a new connection to the target and starts a pump
 * thread that copies both ways. Control reaches the threads through atomic flags, which they look
 * at between waits of at most 50 ms, while the lock guards the lists of links and pumps. A dropped
 * link keeps both sockets open and unread until it is released or the relay is destroyed.
 */
#include "support/TcpRelay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

struct TcpRelay::Link
{
    int client = -1;
    int server = -1;
    std::atomic<bool> dropped{false};
    std::atomic<bool> released{false};

    // Setting each descriptor to -1 lets the destructor call this again on a link its pump has
    // already closed, without closing a number the system may have reused.
    void close()
    {
        for (int *fd : {&client, &server}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }
};

namespace {

// One send may take only part of the data, so the loop advances until all of it is out.
// MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end the
// process.
bool writeAll(int fd, const char *data, ssize_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

} // namespace

TcpRelay::TcpRelay(quint16 targetPort) : target(targetPort) {}

// The acceptor is joined first because it adds to pumps and links; after that both lists are fixed
// and can be walked without the lock. Sockets are closed last, when no thread can still be using
// them.
TcpRelay::~TcpRelay()
{
    stopping = true;
    if (acceptor.joinable())
        acceptor.join();
    if (listener >= 0)
        ::close(listener);
    for (std::thread &t : pumps)
        t.join();
    for (const std::shared_ptr<Link> &link : links)
        link->close();
}

bool TcpRelay::start(QString *error)
{
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system pick a free port, which getsockname then reads back into address.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        *error =
            QStringLiteral("the relay cannot listen: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    listenPort = ntohs(address.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

void TcpRelay::setDropping(bool on)
{
    dropping = on;
    // Turning dropping off clears no link's mark, so connections caught by it stay frozen.
    if (!on)
        return;
    std::lock_guard<std::mutex> guard(lock);
    for (const std::shared_ptr<Link> &link : links)
        link->dropped = true;
}

void TcpRelay::releaseDropped()
{
    std::lock_guard<std::mutex> guard(lock);
    for (const std::shared_ptr<Link> &link : links) {
        if (link->dropped)
            link->released = true;
    }
}

void TcpRelay::acceptLoop()
{
    while (!stopping) {
        pollfd pfd{listener, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(target);
        if (server < 0 ||
            ::connect(server, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
            ::close(client);
            if (server >= 0)
                ::close(server);
            continue;
        }
        auto link = std::make_shared<Link>();
        link->client = client;
        link->server = server;
        link->dropped = dropping.load();
        // Counted only once the target has accepted too; a client whose onward connection failed
        // is closed and left out.
        ++accepted;
        std::lock_guard<std::mutex> guard(lock);
        links.push_back(link);
        pumps.emplace_back([this, link] { pump(link); });
    }
}

void TcpRelay::pump(const std::shared_ptr<Link> &link)
{
    char buffer[65536];
    while (!stopping) {
        // The mark outlasts the dropping flag, and also catches a link that was not yet in the
        // list when setDropping() walked it.
        if (dropping)
            link->dropped = true;
        if (link->dropped) {
            if (link->released) {
                std::lock_guard<std::mutex> guard(lock);
                link->close();
                return;
            }
            ::poll(nullptr, 0, 50);
            continue;
        }
        pollfd pfds[2] = {{link->client, POLLIN, 0}, {link->server, POLLIN, 0}};
        if (::poll(pfds, 2, 50) <= 0)
            continue;
        // Nothing read after the network went is passed on.
        if (dropping)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::recv(pfds[i].fd, buffer, sizeof(buffer), 0);
            // Index 1 - i is the opposite end: what the client (0) sends goes to the server (1)
            // and back. End of stream or an error on either side closes both.
            if (n <= 0 || !writeAll(pfds[1 - i].fd, buffer, n)) {
                std::lock_guard<std::mutex> guard(lock);
                link->close();
                return;
            }
        }
    }
}
