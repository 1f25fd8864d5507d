#include "Connector.h"

#include "Resolver.h"
#include "Server.h"
#include "Session.h"

#include <cerrno>

namespace tarnfly::tunnel {

using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Binds as the policy says. An address that is no longer the machine's makes the policy
// look again (the interface's current address, or none), and the bind is tried once more.
template <typename Socket>
bool bindOutbound(Tunnel &t, Socket &socket, const asio::ip::address &towards)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto b = t.bindPolicy().address(towards.is_v4());
        if (!b)
            return true;
        asio::error_code ec;
        socket.bind(typename Socket::endpoint_type(*b, 0), ec);
        if (!ec)
            return true;
        if (ec.value() != EADDRNOTAVAIL)
            return false;
        t.bindPolicy().failed();
    }
    return false;
}

// Opens the socket for an endpoint, bound to "bind_ifaddress" when the families agree, so
// the tunnel's own traffic leaves by the chosen interface.
asio::awaitable<bool> connectTo(Session &s, const std::vector<tcp::endpoint> &endpoints)
{
    for (const auto &ep : endpoints) {
        if (s.closed || !s.connecting)
            co_return false; // ended, or given up at the deadline
        asio::error_code ec;
        s.remote.close(ec);
        s.remote.open(ep.protocol(), ec);
        if (ec)
            continue;
        if (!bindOutbound(s.tunnel, s.remote, ep.address()))
            continue;
        co_await s.remote.async_connect(ep, withError(ec));
        if (!ec && s.connecting) {
            s.remote.set_option(tcp::no_delay(true), ec);
            co_return true;
        }
    }
    co_return false;
}

} // namespace

asio::awaitable<bool> connectOut(Session &s, const Decision &d)
{
    if (d.route == Route::Direct)
        co_return co_await connectTo(s, d.direct);
    Tunnel &t = s.tunnel;
    const auto node = co_await resolve(t, t.config().server, t.config().serverPort, s.deadline);
    co_return !node.empty() && co_await connectTo(s, node);
}

bool openOutbound(Tunnel &t, udp::socket &socket, const asio::ip::address &towards)
{
    asio::error_code ec;
    socket.open(towards.is_v4() ? udp::v4() : udp::v6(), ec);
    if (ec)
        return false;
    socket.non_blocking(true, ec);
    return bindOutbound(t, socket, towards);
}

} // namespace tarnfly::tunnel
