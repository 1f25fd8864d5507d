#pragma once

// Where the tunnel's own connections leave from ("bind_ifaddress"). The address is the
// machine's at the time the configuration was written; after a new DHCP lease, a switch
// of Wi-Fi or a resume elsewhere it may be gone. The policy then follows the interface
// that had it (its current address of the same family), or leaves the socket unbound
// when that interface has none, and says so in the log; when the configured address
// comes back, it is used again.

#include <asio/ip/address.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace tarnfly::tunnel {

// Shared by every event loop: the two calls below take a lock (once per connection, never
// per byte).
class BindPolicy {
public:
    explicit BindPolicy(std::optional<asio::ip::address> configured) : configured_(configured), current_(configured) {}

    // At start the configured address must be the machine's; records its interface.
    bool start(std::string &error);
    // The address to bind a socket for a target of this family to; none: leave it unbound.
    std::optional<asio::ip::address> address(bool v4);
    // The address last given could not be bound: look at the machine's addresses again.
    void failed();

private:
    void look();

    std::optional<asio::ip::address> configured_, current_;
    std::string interface_;
    std::chrono::steady_clock::time_point lastLook_{};
    std::mutex lock_;
};

} // namespace tarnfly::tunnel
