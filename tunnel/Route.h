#pragma once

// The route of one target, as the rule file (Acl) decides it: through the node, direct,
// blocked, or refused because it is the tunnel itself. A name that only an address rule
// can settle is resolved first.

#include "Socks5.h"

#include <asio.hpp>

#include <chrono>
#include <optional>
#include <vector>

namespace tarnfly::tunnel {

class Tunnel;

enum class Route { Proxy, Direct, Block, Self, Unresolved };

struct Decision {
    Route route = Route::Proxy;
    std::vector<asio::ip::tcp::endpoint> direct; // resolved endpoints for a direct route
};

// The decision without waiting: for an address, or a name that a host rule (or the proxy
// default) settles. None when the name must be resolved first.
std::optional<Decision> decideNow(Tunnel &t, const socks5::Address &target);
// A name that is not resolved before `deadline` is Unresolved.
asio::awaitable<Decision> decide(Tunnel &t, const socks5::Address &target,
                                 std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

} // namespace tarnfly::tunnel
