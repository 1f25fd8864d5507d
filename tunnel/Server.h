#pragma once

// The tunnel's engine: one Asio event loop, one coroutine per connection, the local
// listener (SOCKS5 and HTTP proxy on one port), the relay to the node or direct, and the
// statistics datagrams.

#include "Acl.h"
#include "BindPolicy.h"
#include "Cipher.h"
#include "CipherStream.h"
#include "Config.h"
#include "Resolver.h"
#include "Socks5.h"

#include <asio.hpp>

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
    };
    Lease take();

private:
    void put(std::unique_ptr<uint8_t[]> data);
    std::vector<std::unique_ptr<uint8_t[]>> free_;
};

struct Session;

struct Totals {
    uint64_t sent = 0;
    uint64_t received = 0;
};

class Tunnel {
public:
    Tunnel(asio::io_context &io, Config config, std::unique_ptr<Acl> acl);
    ~Tunnel();

    // Binds the listeners; false with a message when one cannot be had.
    bool start(std::string &error);
    // Closes the listener and every connection; the loop then runs out of work and returns.
    void stop();
    asio::ip::tcp::endpoint listening() const;
    // The port the statistics datagrams come from (0 without statistics).
    uint16_t statSourcePort() const;

    asio::io_context &io() { return io_; }
    const Config &config() const { return config_; }
    const Acl &acl() const { return *acl_; }
    const CipherInfo &cipher() const { return *node_.method; }
    const std::vector<uint8_t> &key() const { return node_.key; }
    // The node: cipher, key and the protocol and obfs layers around it.
    const NodeSpec &node() const { return node_; }
    BufferPool &buffers() { return buffers_; }
    Totals &totals() { return totals_; }
    bool stopping() const { return stopping_; }
    // True for a target that is the tunnel's own listener (no relaying to itself).
    bool isSelf(const asio::ip::address &address, uint16_t port) const;
    BindPolicy &bindPolicy() { return bindPolicy_; }
    Resolver &resolver() { return resolver_; }

    // Datagram buffers shared by every UDP association (one loop, no suspension between
    // a read into them and the send that uses them).
    std::vector<uint8_t> udpIn, udpOut;
    // Every open client connection, so stopping can close them all at once.
    std::unordered_set<Session *> live;
    static constexpr size_t kMaxSessions = 8192;

private:
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> statLoop();

    asio::io_context &io_;
    Config config_;
    std::unique_ptr<Acl> acl_;
    NodeSpec node_;
    std::optional<asio::ip::address> bind_;
    BindPolicy bindPolicy_{std::nullopt};
    Resolver resolver_{io_};
    BufferPool buffers_;
    Totals totals_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::udp::socket statSocket_;
    asio::steady_timer statTimer_;
    int64_t beginTime_ = 0;
    bool stopping_ = false;
};

} // namespace tarnfly::tunnel
