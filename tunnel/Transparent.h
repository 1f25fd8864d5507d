#pragma once

// The transparent front of whole-machine routing. The firewall (see netd/) redirects the
// machine's TCP connections to the tunnel's port; a connection accepted there whose
// original destination (SO_ORIGINAL_DST) is not the listener itself is such a redirected
// one. It carries no request: its target is that destination, or the name the DNS front
// last answered for that address, so the rule file's host rules still apply in smart mode.
// The DNS front answers the machine's redirected DNS queries through the node on the same
// port number over UDP.

#include "Front.h"
#include "Route.h"

#include <asio.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tarnfly::tunnel {

class Tunnel;

// The last name answered for each address, bounded: the oldest entry goes first. The DNS
// front writes it on the first loop; redirected connections on every loop read it.
class NameBook {
public:
    static constexpr size_t kMaxEntries = 65536;
    void remember(const asio::ip::address &address, const std::string &name);
    std::optional<std::string> nameOf(const asio::ip::address &address) const;
    size_t size() const
    {
        std::lock_guard lock(mutex_);
        return names_.size();
    }

private:
    mutable std::mutex mutex_;
    std::map<asio::ip::address, std::string> names_;
    std::deque<asio::ip::address> order_;
};
NameBook &names();

// The original destination of a redirected connection; none for one made to the listener
// itself (or when connection tracking knows nothing of it).
std::optional<asio::ip::tcp::endpoint> originalDestination(asio::ip::tcp::socket &socket);

// A redirected connection as an Ask of the Transparent front; none when `socket` was not
// redirected.
// Only asked while whole-machine routing is on (the configuration's `transparent`), so
// other connections pay no system call for it.
std::optional<Ask> transparentAsk(Tunnel &t, asio::ip::tcp::socket &socket);

// The route of a redirected connection, without a look-up: the address is known. A name
// rule settles it (proxy, block); a name the rule file bypasses goes direct to the address
// unless that address is blocked or on the proxy list; without a name the address rules
// decide.
Decision transparentDecision(Tunnel &t, const Ask &ask);

// The DNS front: UDP on the listener's address and port. Each query goes over its own
// connection through the node to `upstream` (DNS over TCP, which every node carries) and
// the answer comes back from the address the program asked.
class DnsFront {
public:
    DnsFront(Tunnel &t, asio::ip::udp::endpoint upstream);
    bool start(std::string &error);
    void stop();
    static constexpr size_t kMaxInFlight = 256;

private:
    asio::awaitable<void> serve();
    asio::awaitable<void> answer(asio::ip::udp::endpoint from, std::vector<uint8_t> query);
    Tunnel &tunnel_;
    asio::ip::udp::endpoint upstream_;
    asio::ip::udp::socket socket_;
    size_t inFlight_ = 0;
};

} // namespace tarnfly::tunnel
