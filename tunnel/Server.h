#pragma once

// The tunnel's engine: one Asio event loop per thread, one coroutine per connection, the
// local listeners (SOCKS5 and HTTP proxy on one port, one listener per loop), the relay to
// the node or direct, and the statistics datagrams.

#include "Acl.h"
#include "BindPolicy.h"
#include "Capacity.h"
#include "Cipher.h"
#include "CipherStream.h"
#include "Config.h"
#include "Resolver.h"
#include "Socks5.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarnfly::tunnel {

// Payload buffers are lent for one read-and-write and returned, so a connection that is
// idle holds none; the pool keeps a few for reuse.
class BufferPool {
public:
    static constexpr size_t kSize = 32 * 1024;
    static constexpr size_t kHeadroom = 16 + socks5::kMaxAddressLength; // IV and target header
    struct Lease {
        BufferPool *pool = nullptr;
        std::unique_ptr<uint8_t[]> data;
        Lease() = default;
        Lease(BufferPool *p, std::unique_ptr<uint8_t[]> d) : pool(p), data(std::move(d)) {}
        Lease(Lease &&) noexcept = default;
        Lease &operator=(Lease &&) noexcept = default;
        ~Lease()
        {
            if (pool && data)
                pool->put(std::move(data));
        }
        uint8_t *get() const { return data.get(); }
        // Gives the buffer back to the pool now.
        void reset()
        {
            if (pool && data)
                pool->put(std::move(data));
            data.reset();
        }
    };
    Lease take();

private:
    void put(std::unique_ptr<uint8_t[]> data);
    std::vector<std::unique_ptr<uint8_t[]>> free_;
};

struct Session;

// Payload byte counts. Each event loop counts its own connections; the statistics sum the
// loops' figures once a second, so nothing is shared per byte but a relaxed add on a
// counter only its own loop writes.
struct Totals {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> received{0};
};

class Engine;

// One event loop's share of the tunnel: its own listener on the shared port, its buffers,
// counters and connections. A connection stays on the loop that accepted it.
class Tunnel {
public:
    Tunnel(asio::io_context &io, Engine &engine);
    ~Tunnel();

    // Binds this loop's listener to `port` (SO_REUSEPORT, so every loop listens on it);
    // false with a message when it cannot be had.
    bool listen(const asio::ip::tcp::endpoint &at, std::string &error);
    // Starts accepting.
    void start();
    // Closes the listener and every connection; the loop then runs out of work and returns.
    void stop();
    asio::ip::tcp::endpoint listening() const { return self_; }

    asio::io_context &io() { return io_; }
    const Config &config() const;
    const Acl &acl() const;
    const CipherInfo &cipher() const;
    const std::vector<uint8_t> &key() const;
    // The node: cipher, key and the protocol and obfs layers around it.
    const NodeSetup &node() const;
    BufferPool &buffers() { return buffers_; }
    Totals &totals() { return totals_; }
    bool stopping() const { return stopping_; }
    // True for a target that is the tunnel's own listener (no relaying to itself).
    bool isSelf(const asio::ip::address &address, uint16_t port) const;
    BindPolicy &bindPolicy();
    Resolver &resolver() { return resolver_; }

    // Datagram buffers shared by this loop's UDP associations (no suspension between a
    // read into them and the send that uses them).
    std::vector<uint8_t> udpIn, udpOut;
    // This loop's open client connections, so stopping can close them all at once.
    std::unordered_set<Session *> live;
    void enter(Session *s);
    void leave(Session *s);

private:
    asio::awaitable<void> acceptLoop();

    asio::io_context &io_;
    Engine &engine_;
    Resolver resolver_{io_};
    BufferPool buffers_;
    Totals totals_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::endpoint self_; // the listener's address, read once
    bool stopping_ = false;
};

// The whole tunnel: one event loop per thread (the "threads" setting, as many as the
// machine has cores by default), each with a Tunnel; what they share is read-only once
// started (configuration, rule file, key, where connections leave from), apart from the
// count of open connections. The statistics datagrams sum the loops' counters.
class Engine {
public:
    Engine(Config config, std::unique_ptr<Acl> acl);
    ~Engine();

    // Binds every loop's listener and the statistics socket; false with a message.
    bool start(std::string &error);
    // Runs every loop, the first on the calling thread; returns when all have ended.
    void run();
    // From any thread: every loop closes its listener and connections.
    void stop();
    // From any thread: every loop ends at once, work or not.
    void halt();
    // Connections open in all loops.
    size_t sessions() const { return sessions_.load(std::memory_order_relaxed); }
    // The most connections held at once (from the descriptor limit and a memory budget);
    // past it new connections wait in the listen queue.
    size_t maxSessions() const { return maxSessions_; }

    asio::ip::tcp::endpoint listening() const;
    // The port the statistics datagrams come from (0 without statistics).
    uint16_t statSourcePort() const;
    // The first loop's context, where signals and the statistics are handled.
    asio::io_context &io() { return *loops_.front(); }
    // The first loop's share, where the fronts that are not per loop (DNS) live.
    Tunnel &primary() { return *tunnels_.front(); }

    const Config &config() const { return config_; }
    const Acl &acl() const { return *acl_; }
    const CipherInfo &cipher() const { return *node_.method; }
    const std::vector<uint8_t> &key() const { return node_.key; }
    // The node: cipher, key and the protocol and obfs layers around it.
    const NodeSetup &node() const { return node_; }
    BindPolicy &bindPolicy() { return *bindPolicy_; }

private:
    friend class Tunnel;
    asio::awaitable<void> statLoop();

    Config config_;
    std::unique_ptr<Acl> acl_;
    NodeSetup node_;
    std::unique_ptr<BindPolicy> bindPolicy_;
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<std::unique_ptr<Tunnel>> tunnels_;
    std::atomic<size_t> sessions_{0};
    size_t maxSessions_ = 0;
    std::unique_ptr<asio::ip::udp::socket> statSocket_;
    std::unique_ptr<asio::steady_timer> statTimer_;
    int64_t beginTime_ = 0;
    std::atomic<bool> stopping_{false};
};

} // namespace tarnfly::tunnel
