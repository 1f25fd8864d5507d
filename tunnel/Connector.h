#pragma once

// The one way out of the tunnel: connects a session's remote socket to the node or to the
// target, as the route says, with the bind policy ("bind_ifaddress") applied to every
// outgoing socket, TCP and UDP alike.

#include "Route.h"

#include <asio.hpp>

namespace tarnfly::tunnel {

class Tunnel;
struct Session;

// True once `s.remote` is connected: to the node for Route::Proxy, else to the first of
// the decision's endpoints that answers.
asio::awaitable<bool> connectOut(Session &s, const Decision &d);

// Opens `socket` for the family of `towards` and binds it as the policy says.
bool openOutbound(Tunnel &t, asio::ip::udp::socket &socket, const asio::ip::address &towards);

} // namespace tarnfly::tunnel
