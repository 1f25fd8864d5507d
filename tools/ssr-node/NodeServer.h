#pragma once

// A ShadowsocksR node on one address and port (TCP and UDP): every connection through the
// stream layer in the server role, then on to the target it names. One thread per
// connection and one for datagrams: it serves tests and a demo, not a crowd.

#include "CipherStream.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace ssrnode {

struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    int idleSeconds = 60;
    int connectSeconds = 10;
    size_t maxConnections = 512;
};

class NodeServer {
public:
    NodeServer(tarnfly::tunnel::NodeSetup setup, Options options);
    ~NodeServer();
    // Binds TCP and UDP on the same port; false with `error`.
    bool listen(std::string &error);
    uint16_t port() const { return port_; }
    // Serves until stop() (from a signal handler: only sets a flag and wakes the loop).
    void run();
    void stop();

private:
    void serveConnection(int fd);
    void serveDatagrams();

    tarnfly::tunnel::NodeSetup setup_;
    Options options_;
    int tcp_ = -1, udp_ = -1, wake_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> connections_{0};
};

} // namespace ssrnode
