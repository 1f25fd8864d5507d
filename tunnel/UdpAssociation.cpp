#include "UdpAssociation.h"

#include "CipherStream.h"
#include "Connector.h"
#include "Endpoints.h"
#include "Front.h"
#include "Resolver.h"
#include "Route.h"
#include "Session.h"
#include "SocketOwner.h"

#include <algorithm>
#include <cstring>

namespace tarnfly::tunnel {

using asio::awaitable;
using asio::ip::udp;

namespace {


struct Association : std::enable_shared_from_this<Association> {
    std::shared_ptr<Session> control;
    udp::socket local;  // faces the client
    udp::socket node;   // faces the node, encrypted datagrams
    // Bypassed targets, plain datagrams: one socket per family, each opened when first
    // needed, so a name of either family (or both) is reached.
    udp::socket direct4, direct6;
    asio::ip::address clientAddress;
    std::optional<udp::endpoint> clientEndpoint;
    std::optional<udp::endpoint> nodeEndpoint;
    // Senders found not to be the client, and when the last look was (see isTheClient).
    std::vector<udp::endpoint> strangers;
    Clock::time_point lastLook{};
    // The node's datagram form: cipher, and the protocol's framing where it has one.
    DatagramCodec codec;
    Association(std::shared_ptr<Session> s)
        : control(std::move(s)), local(control->tunnel.io()), node(control->tunnel.io()),
          direct4(control->tunnel.io()), direct6(control->tunnel.io()), codec(control->tunnel.node())
    {
    }
    void close()
    {
        asio::error_code ec;
        local.close(ec);
        node.close(ec);
        direct4.close(ec);
        direct6.close(ec);
        control->close();
    }
};

constexpr size_t kDatagram = 65536;
// Room a datagram may grow by on its way to the node: IV, the protocol's frame.
constexpr size_t kDatagramGrowth = 512;
// Datagrams handled per wake-up before yielding to the rest of the loop.
constexpr int kDatagramsPerTurn = 64;

// Associations wait for readability and then read into the tunnel's two shared buffers,
// so an idle association holds no datagram memory. Nothing may suspend between such a read
// and the send that uses it, since the buffers are shared.
uint8_t *scratch(Tunnel &t, int which)
{
    auto &b = which == 0 ? t.udpIn : t.udpOut;
    if (b.empty())
        b.resize(kDatagram + kDatagramGrowth + socks5::kMaxAddressLength);
    return b.data();
}

awaitable<void> udpFromDirect(std::shared_ptr<Association> a, udp::socket &direct);

// One datagram from the client, already read into `in`.
void relayFromClient(Association &a, uint8_t *in, size_t n, const socks5::UdpHeader &h, const Decision &d)
{
    Tunnel &t = a.control->tunnel;
    asio::error_code ec;
    const size_t payload = n - h.consumed;
    if (d.route == Route::Self || d.route == Route::Block || d.route == Route::Unresolved)
        return;
    t.totals().sent += payload;
    if (d.route == Route::Direct) {
        const udp::endpoint target(d.direct.front().address(), d.direct.front().port());
        udp::socket &direct = target.address().is_v4() ? a.direct4 : a.direct6;
        if (!direct.is_open()) {
            if (!openOutbound(t, direct, target.address()))
                return;
            // Its replies are read from now on; the socket exists only once needed.
            asio::co_spawn(t.io(), udpFromDirect(a.shared_from_this(), direct), asio::detached);
        }
        direct.send_to(asio::buffer(in + h.consumed, payload), target, 0, ec);
        return;
    }
    if (!a.nodeEndpoint)
        return;
    // Every datagram to the node: a fresh IV, then the encrypted header and payload.
    uint8_t *out = scratch(t, 1);
    const size_t sealed = a.codec.seal(in + 3, n - 3, out, kDatagram + kDatagramGrowth);
    if (sealed == 0)
        return; // never the plaintext
    a.node.send_to(asio::buffer(out, sealed), *a.nodeEndpoint, 0, ec);
}

LocalEndpoint localEndpoint(const asio::ip::address &a, uint16_t port)
{
    LocalEndpoint e;
    e.v4 = a.is_v4();
    e.port = port;
    if (e.v4) {
        const auto b = a.to_v4().to_bytes();
        std::memcpy(e.address.data(), b.data(), 4);
    } else {
        const auto b = a.to_v6().to_bytes();
        std::memcpy(e.address.data(), b.data(), 16);
    }
    return e;
}

// An association announced without its sender (0.0.0.0:0) is taken by the first datagram
// from the program that holds its TCP connection, not by the first program on the machine
// that writes to its port. Looking costs a pass over /proc: strangers are remembered and
// looks are spaced, so a flood costs little.
bool isTheClient(Association &a, const udp::endpoint &from)
{
    if (std::find(a.strangers.begin(), a.strangers.end(), from) != a.strangers.end())
        return false;
    const auto now = Clock::now();
    if (now - a.lastLook < std::chrono::milliseconds(100))
        return false;
    a.lastLook = now;
    asio::error_code ec;
    const auto client = a.control->client.remote_endpoint(ec);
    const auto server = a.control->client.local_endpoint(ec);
    if (!ec && sameProgramHolds(localEndpoint(client.address(), client.port()), localEndpoint(server.address(), server.port()),
                                localEndpoint(from.address(), from.port())))
        return true;
    if (a.strangers.size() < 16)
        a.strangers.push_back(from);
    return false;
}

awaitable<void> udpFromClient(std::shared_ptr<Association> a)
{
    Tunnel &t = a->control->tunnel;
    asio::error_code ec;
    while (!a->control->closed) {
        co_await a->local.async_wait(udp::socket::wait_read, withError(ec));
        if (ec)
            break;
        for (int turn = 0; turn < kDatagramsPerTurn && !a->control->closed; ++turn) {
            uint8_t *in = scratch(t, 0);
            udp::endpoint from;
            const size_t n = a->local.receive_from(asio::buffer(in, kDatagram), from, 0, ec);
            if (ec)
                break;
            // Only the client that asked for the association may use it.
            if (from.address() != a->clientAddress || (a->clientEndpoint && *a->clientEndpoint != from))
                continue;
            const auto h = socks5::parseUdpHeader(in, n);
            if (h.status != socks5::Parse::Ok)
                continue;
            if (!a->clientEndpoint && !isTheClient(*a, from))
                continue;
            a->clientEndpoint = from;
            const socks5::Address target = socks5::canonical(h.address);
            if (auto now = decideNow(t, target)) {
                relayFromClient(*a, in, n, h, *now);
                continue;
            }
            // A name to resolve first: the datagram waits in a copy of its own.
            std::vector<uint8_t> copy(in, in + n);
            const Decision d = co_await decide(t, target);
            relayFromClient(*a, copy.data(), copy.size(), h, d);
        }
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
            break;
        ec.clear();
    }
    a->close();
}

awaitable<void> udpFromNode(std::shared_ptr<Association> a)
{
    Tunnel &t = a->control->tunnel;
    asio::error_code ec;
    while (!a->control->closed) {
        co_await a->node.async_wait(udp::socket::wait_read, withError(ec));
        if (ec)
            break;
        for (int turn = 0; turn < kDatagramsPerTurn; ++turn) {
            // Three bytes of room in front for the SOCKS header's RSV RSV FRAG.
            uint8_t *in = scratch(t, 0);
            udp::endpoint from;
            const size_t n = a->node.receive_from(asio::buffer(in + 3, kDatagram), from, 0, ec);
            if (ec)
                break;
            if (!a->nodeEndpoint || from != *a->nodeEndpoint || !a->clientEndpoint)
                continue;
            uint8_t *body = nullptr;
            size_t bodyLength = 0;
            if (!a->codec.open(in + 3, n, body, bodyLength))
                continue;
            const auto header = socks5::parseAddress(body, bodyLength);
            if (header.status != socks5::Parse::Ok)
                continue;
            t.totals().received += bodyLength - header.consumed;
            uint8_t *start = body - 3;
            start[0] = start[1] = start[2] = 0;
            asio::error_code sendError;
            a->local.send_to(asio::buffer(start, bodyLength + 3), *a->clientEndpoint, 0, sendError);
        }
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
            break;
        ec.clear();
    }
}

awaitable<void> udpFromDirect(std::shared_ptr<Association> a, udp::socket &direct)
{
    Tunnel &t = a->control->tunnel;
    asio::error_code ec;
    constexpr size_t room = 3 + 19; // header of an IPv6 sender is the longest
    while (!a->control->closed) {
        co_await direct.async_wait(udp::socket::wait_read, withError(ec));
        if (ec)
            break;
        for (int turn = 0; turn < kDatagramsPerTurn; ++turn) {
            uint8_t *in = scratch(t, 0);
            udp::endpoint from;
            const size_t n = direct.receive_from(asio::buffer(in + room, kDatagram), from, 0, ec);
            if (ec)
                break;
            if (!a->clientEndpoint)
                continue;
            uint8_t header[3 + socks5::kMaxAddressLength] = {0, 0, 0};
            const size_t hl = 3 + socks5::writeAddress(addressOf(from.address(), from.port()), header + 3);
            uint8_t *start = in + room - hl;
            std::memcpy(start, header, hl);
            t.totals().received += n;
            asio::error_code sendError;
            a->local.send_to(asio::buffer(start, n + hl), *a->clientEndpoint, 0, sendError);
        }
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
            break;
        ec.clear();
    }
}

} // namespace

awaitable<void> udpAssociate(std::shared_ptr<Session> s, const socks5::Address &requested)
{
    Tunnel &t = s->tunnel;
    asio::error_code ec;
    auto a = std::make_shared<Association>(s);
    a->clientAddress = s->client.remote_endpoint(ec).address();
    if (const auto ip = literal(requested); ip && !ip->is_unspecified() && requested.port != 0)
        a->clientEndpoint = udp::endpoint(*ip, requested.port);
    const auto listen = asio::ip::make_address(t.config().listenAddress, ec);
    a->local.open(listen.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec)
        a->local.bind(udp::endpoint(listen, 0), ec);
    const auto node = co_await resolve(t, t.config().server, t.config().serverPort);
    if (ec || node.empty()) {
        co_await socksReply(s->client, socks5::GeneralFailure);
        a->close();
        co_return;
    }
    a->nodeEndpoint = udp::endpoint(node.front().address(), node.front().port());
    openOutbound(t, a->node, a->nodeEndpoint->address());
    a->local.non_blocking(true, ec);
    const auto local = a->local.local_endpoint(ec);
    const socks5::Address bound = addressOf(local.address(), local.port());
    co_await socksReply(s->client, socks5::Succeeded, &bound);
    // The association lives as long as its TCP connection (RFC 1928), however long its
    // datagrams pause; keep-alive finds a client that vanished without closing it.
    s->holdOpen();
    s->client.set_option(asio::socket_base::keep_alive(true), ec);
    asio::co_spawn(t.io(), udpFromClient(a), asio::detached);
    asio::co_spawn(t.io(), udpFromNode(a), asio::detached);
    // A read that ends means the client went away.
    uint8_t sink[64];
    for (;;) {
        co_await s->client.async_read_some(asio::buffer(sink), withError(ec));
        if (ec)
            break;
    }
    a->close();
}

} // namespace tarnfly::tunnel
