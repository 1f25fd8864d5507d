#pragma once

// Name look-ups for the direct route and for the node's own name.

#include <asio.hpp>

#include <string>
#include <vector>

namespace tarnfly::tunnel {

class Tunnel;

// The endpoints of `host` (an address literal is taken as it is); empty when the name
// does not resolve.
asio::awaitable<std::vector<asio::ip::tcp::endpoint>> resolve(Tunnel &t, const std::string &host, uint16_t port);

} // namespace tarnfly::tunnel
