#pragma once
// A TCP relay on 127.0.0.1 between the code under test and a real server on
// loopback, for the one network fault a loopback server cannot make: a
// network that drops every packet. While dropping, nothing passes either way
// on the connections open then and on those made meanwhile, and neither end
// learns of it: the client waits for answers until its own time-out, and the
// server keeps its end open, with whatever the session holds there (open
// files), as a server does whose client vanished without a word. Those
// connections stay so after dropping ends (the client's goodbye was lost);
// connections made afterwards pass again. releaseDropped() lets the server's
// ends go at last, as its own keep-alive would some hours later.
//
// The relay listens on a free port; each connection is served by a thread
// of its own. Stopped and joined by the destructor.

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TcpRelay
{
public:
    explicit TcpRelay(quint16 targetPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay &) = delete;
    TcpRelay &operator=(const TcpRelay &) = delete;

    bool start(QString *error);
    quint16 port() const { return listenPort; }

    void setDropping(bool on);
    // Closes the server's ends of the connections that were dropped.
    void releaseDropped();
    // Connections accepted so far.
    int connections() const { return accepted.load(); }

private:
    struct Link;
    void acceptLoop();
    void pump(const std::shared_ptr<Link> &link);

    quint16 target;
    quint16 listenPort = 0;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> dropping{false};
    std::atomic<int> accepted{0};
    std::thread acceptor;
    std::mutex lock;
    std::vector<std::shared_ptr<Link>> links;
    std::vector<std::thread> pumps;
};
