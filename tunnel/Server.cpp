#include "Server.h"

#include "HttpProxy.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tarnfly::tunnel {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

auto withError(asio::error_code &ec) { return asio::redirect_error(use_awaitable, ec); }

socks5::Address addressOf(const asio::ip::address &a, uint16_t port)
{
    socks5::Address out;
    out.port = port;
    if (a.is_v4()) {
        out.type = socks5::AddressType::IPv4;
        const auto b = a.to_v4().to_bytes();
        std::memcpy(out.ip.data(), b.data(), 4);
    } else {
        out.type = socks5::AddressType::IPv6;
        const auto b = a.to_v6().to_bytes();
        std::memcpy(out.ip.data(), b.data(), 16);
    }
    return out;
}

std::optional<asio::ip::address> literal(const socks5::Address &a)
{
    if (a.type == socks5::AddressType::IPv4) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), a.ip.data(), 4);
        return asio::ip::address(asio::ip::address_v4(b));
    }
    if (a.type == socks5::AddressType::IPv6) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), a.ip.data(), 16);
        return asio::ip::address(asio::ip::address_v6(b));
    }
    // Some clients send an address literal as a name; it is an address all the same.
    asio::error_code ec;
    const auto parsed = asio::ip::make_address(a.domain, ec);
    if (ec)
        return std::nullopt;
    return parsed;
}

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

// One client connection: its sockets, its ciphers and the deadline the watchdog keeps.
struct Session {
    Session(Tunnel &t, tcp::socket c) : tunnel(t), client(std::move(c)), remote(t.io()), timer(t.io())
    {
        tunnel.live.insert(this);
    }
    ~Session() { tunnel.live.erase(this); }

    Tunnel &tunnel;
    tcp::socket client;
    tcp::socket remote;
    asio::steady_timer timer;
    Clock::time_point deadline;
    std::unique_ptr<StreamCipher> encrypt, decrypt;
    bool closed = false;
    bool viaNode = false;
    // A plain HTTP request: when the target ends the connection without a byte of answer
    // (a node that could not reach it closes so), the client is told "502" instead.
    bool answerGateway = false;
    int pumpsLeft = 2;

    void expireIn(std::chrono::seconds s) { deadline = Clock::now() + s; }
    void touch() { expireIn(std::chrono::seconds(tunnel.config().idleTimeout)); }
    void close()
    {
        if (closed)
            return;
        closed = true;
        asio::error_code ec;
        client.close(ec);
        remote.close(ec);
        timer.cancel();
    }
};

namespace {

awaitable<void> watchdog(std::shared_ptr<Session> s)
{
    while (!s->closed) {
        s->timer.expires_at(s->deadline);
        asio::error_code ec;
        co_await s->timer.async_wait(withError(ec));
        if (s->closed || s->tunnel.stopping())
            break;
        if (Clock::now() >= s->deadline)
            s->close();
    }
}

struct Handshake {
    bool ok = false;
    socks5::Request request;
    std::vector<uint8_t> early; // bytes the client sent after its request, before our reply
};

awaitable<void> reply(tcp::socket &socket, socks5::Reply code, const socks5::Address *bound = nullptr)
{
    uint8_t out[3 + socks5::kMaxAddressLength] = {5, uint8_t(code), 0};
    socks5::Address zero;
    const size_t n = socks5::writeAddress(bound ? *bound : zero, out + 3);
    asio::error_code ec;
    co_await asio::async_write(socket, asio::buffer(out, 3 + n), withError(ec));
}

awaitable<Handshake> readHandshake(Session &s)
{
    Handshake h;
    uint8_t buf[600];
    size_t have = 0;
    asio::error_code ec;
    bool greeted = false;
    for (;;) {
        if (have == sizeof buf)
            co_return h; // no valid greeting and request are this long
        const size_t n = co_await s.client.async_read_some(asio::buffer(buf + have, sizeof buf - have), withError(ec));
        if (ec || n == 0)
            co_return h;
        have += n;
        if (!greeted) {
            const auto g = socks5::parseGreeting(buf, have);
            if (g.status == socks5::Parse::NeedMore)
                continue;
            if (g.status == socks5::Parse::Bad || !g.noAuth) {
                const uint8_t refuse[2] = {5, 0xff};
                if (g.status == socks5::Parse::Ok)
                    co_await asio::async_write(s.client, asio::buffer(refuse), withError(ec));
                co_return h;
            }
            const uint8_t accept[2] = {5, 0};
            co_await asio::async_write(s.client, asio::buffer(accept), withError(ec));
            if (ec)
                co_return h;
            std::memmove(buf, buf + g.consumed, have - g.consumed);
            have -= g.consumed;
            greeted = true;
        }
        const auto r = socks5::parseRequest(buf, have);
        if (r.status == socks5::Parse::NeedMore)
            continue;
        if (r.status == socks5::Parse::Bad) {
            co_await reply(s.client, r.refusal);
            co_return h;
        }
        h.ok = true;
        h.request = r;
        h.early.assign(buf + r.consumed, buf + have);
        co_return h;
    }
}

// Opens the socket for an endpoint, bound to "bind_ifaddress" when the families agree, so
// the tunnel's own traffic leaves by the chosen interface.
awaitable<bool> connectTo(Session &s, const std::vector<tcp::endpoint> &endpoints)
{
    for (const auto &ep : endpoints) {
        if (s.closed)
            co_return false;
        asio::error_code ec;
        s.remote.close(ec);
        s.remote.open(ep.protocol(), ec);
        if (ec)
            continue;
        if (const auto b = s.tunnel.bindAddress(); b && b->is_v4() == ep.address().is_v4()) {
            s.remote.bind(tcp::endpoint(*b, 0), ec);
            if (ec)
                continue;
        }
        co_await s.remote.async_connect(ep, withError(ec));
        if (!ec) {
            s.remote.set_option(tcp::no_delay(true), ec);
            co_return true;
        }
    }
    co_return false;
}

awaitable<std::vector<tcp::endpoint>> resolve(Tunnel &t, const std::string &host, uint16_t port)
{
    std::vector<tcp::endpoint> out;
    asio::error_code ec;
    const auto a = asio::ip::make_address(host, ec);
    if (!ec) {
        out.emplace_back(a, port);
        co_return out;
    }
    tcp::resolver resolver(t.io());
    const auto results = co_await resolver.async_resolve(host, std::to_string(port), withError(ec));
    if (!ec)
        for (const auto &r : results)
            out.push_back(r.endpoint());
    co_return out;
}

void pumpDone(Session &s, tcp::socket &to)
{
    asio::error_code ec;
    if (--s.pumpsLeft == 0)
        s.close();
    else
        to.shutdown(tcp::socket::shutdown_send, ec);
}

// Client to target. Waits for readability before taking a buffer, so an idle connection
// holds no payload memory.
awaitable<void> pumpUp(std::shared_ptr<Session> s)
{
    Tunnel &t = s->tunnel;
    asio::error_code ec;
    while (!s->closed) {
        co_await s->client.async_wait(tcp::socket::wait_read, withError(ec));
        if (ec)
            break;
        auto lease = t.buffers().take();
        const size_t n = s->client.read_some(asio::buffer(lease.get(), BufferPool::kSize), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            continue;
        if (ec || n == 0)
            break;
        s->touch();
        t.totals().sent += n;
        if (s->encrypt)
            s->encrypt->apply(lease.get(), n);
        co_await asio::async_write(s->remote, asio::buffer(lease.get(), n), withError(ec));
        if (ec)
            break;
        s->touch();
    }
    pumpDone(*s, s->remote);
}

awaitable<void> pumpDown(std::shared_ptr<Session> s)
{
    Tunnel &t = s->tunnel;
    asio::error_code ec;
    uint8_t iv[16];
    size_t ivHave = 0;
    const size_t ivLength = s->viaNode ? t.cipher().ivLength : 0;
    while (!s->closed) {
        co_await s->remote.async_wait(tcp::socket::wait_read, withError(ec));
        if (ec)
            break;
        auto lease = t.buffers().take();
        size_t n = s->remote.read_some(asio::buffer(lease.get(), BufferPool::kSize), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            continue;
        if (ec || n == 0)
            break;
        s->touch();
        uint8_t *data = lease.get();
        if (s->viaNode && !s->decrypt) {
            // The node's IV may arrive split over reads; gather it before anything else.
            const size_t take = std::min(n, ivLength - ivHave);
            std::memcpy(iv + ivHave, data, take);
            ivHave += take;
            data += take;
            n -= take;
            if (ivHave < ivLength)
                continue;
            s->decrypt = std::make_unique<StreamCipher>(t.cipher(), t.key(), iv, false);
        }
        if (n == 0)
            continue;
        if (s->decrypt)
            s->decrypt->apply(data, n);
        t.totals().received += n;
        s->answerGateway = false;
        co_await asio::async_write(s->client, asio::buffer(data, n), withError(ec));
        if (ec)
            break;
        s->touch();
    }
    if (s->answerGateway && !s->closed) {
        const std::string text = http::response(502);
        co_await asio::async_write(s->client, asio::buffer(text), withError(ec));
    }
    pumpDone(*s, s->client);
}

enum class Route { Proxy, Direct, Block, Self, Unresolved };

struct Decision {
    Route route = Route::Proxy;
    std::vector<tcp::endpoint> direct; // resolved endpoints for a direct route
};

// The decision without waiting: for an address, or a name that a host rule (or the proxy
// default) settles. None when the name must be resolved first.
std::optional<Decision> decideNow(Tunnel &t, const socks5::Address &target)
{
    Decision d;
    const Acl &acl = t.acl();
    if (const auto ip = literal(target)) {
        if (t.isSelf(*ip, target.port)) {
            d.route = Route::Self;
            return d;
        }
        const Acl::Route r = ip->is_v4() ? acl.routeAddress(ip->to_v4().to_bytes().data(), 4)
                                         : acl.routeAddress(ip->to_v6().to_bytes().data(), 16);
        d.route = r == Acl::Route::Block ? Route::Block : r == Acl::Route::Direct ? Route::Direct : Route::Proxy;
        if (d.route == Route::Direct)
            d.direct.emplace_back(*ip, target.port);
        return d;
    }
    bool decided = false;
    const Acl::Route r = acl.routeHost(target.domain, decided);
    if (decided && r == Acl::Route::Block) {
        d.route = Route::Block;
        return d;
    }
    if (r == Acl::Route::Proxy) {
        // Through the node by name: the name is never resolved on this machine.
        d.route = Route::Proxy;
        return d;
    }
    return std::nullopt;
}

awaitable<Decision> decide(Tunnel &t, const socks5::Address &target)
{
    if (auto now = decideNow(t, target))
        co_return std::move(*now);
    Decision d;
    const Acl &acl = t.acl();
    bool decided = false;
    acl.routeHost(target.domain, decided);
    // Direct, by a host rule or by the mode's default: the name is resolved here, and in
    // the bypass mode an address on the proxy list still sends it through the node.
    d.direct = co_await resolve(t, target.domain, target.port);
    if (d.direct.empty()) {
        d.route = Route::Unresolved;
        co_return d;
    }
    d.route = Route::Direct;
    for (const auto &ep : d.direct) {
        const auto a = ep.address();
        if (t.isSelf(a, ep.port())) {
            d.route = Route::Self;
            co_return d;
        }
        if (!decided) {
            const bool onProxy = a.is_v4() ? acl.addressOnProxyList(a.to_v4().to_bytes().data(), 4)
                                           : acl.addressOnProxyList(a.to_v6().to_bytes().data(), 16);
            const Acl::Route ar = a.is_v4() ? acl.routeAddress(a.to_v4().to_bytes().data(), 4)
                                            : acl.routeAddress(a.to_v6().to_bytes().data(), 16);
            if (ar == Acl::Route::Block) {
                d.route = Route::Block;
                co_return d;
            }
            if (onProxy) {
                d.route = Route::Proxy;
                d.direct.clear();
                co_return d;
            }
        }
    }
    co_return d;
}

awaitable<void> udpAssociate(std::shared_ptr<Session> s, const socks5::Request &request);

// How the client asked for its target: refusals and success are answered in its own
// protocol.
enum class Front { Socks, HttpConnect, HttpForward };

// Answers an HTTP client that is refused and ends the connection. Closing with unread
// bytes would reset it and could throw the answer away before the client reads it, so the
// sending side is shut first and what the client still sends is read and dropped until
// it closes or the session's deadline passes.
awaitable<void> refuseHttp(std::shared_ptr<Session> s, int status)
{
    asio::error_code ec;
    const std::string text = http::response(status);
    co_await asio::async_write(s->client, asio::buffer(text), withError(ec));
    if (!ec)
        s->client.shutdown(tcp::socket::shutdown_send, ec);
    uint8_t sink[1024];
    for (size_t drained = 0; !ec && !s->closed && drained < 64 * 1024;)
        drained += co_await s->client.async_read_some(asio::buffer(sink), withError(ec));
    s->close();
}

awaitable<void> refuse(std::shared_ptr<Session> s, Front front, socks5::Reply socksCode, int httpStatus)
{
    if (front == Front::Socks) {
        co_await reply(s->client, socksCode);
        s->close();
    } else {
        co_await refuseHttp(s, httpStatus);
    }
}

// The HTTP request head, read as it comes, in memory no larger than what arrived (a
// client that connects and waits holds no buffer). Empty when the connection ended or the
// request was refused (and answered).
struct HttpHead {
    bool ok = false;
    http::Request request;
    std::vector<uint8_t> early; // for the target: the rewritten head, then what followed it
};

awaitable<HttpHead> readHttpHead(std::shared_ptr<Session> s)
{
    HttpHead h;
    std::vector<uint8_t> buf;
    asio::error_code ec;
    for (;;) {
        co_await s->client.async_wait(tcp::socket::wait_read, withError(ec));
        if (ec || s->closed)
            co_return h;
        const size_t pending = std::max<size_t>(s->client.available(ec), 1);
        const size_t have = buf.size();
        buf.resize(have + std::min(pending, http::kMaxHead - have));
        const size_t n = s->client.read_some(asio::buffer(buf.data() + have, buf.size() - have), ec);
        buf.resize(have + n);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            continue;
        if (ec || n == 0)
            co_return h;
        // Only a new line end can change the verdict; a client that drips its head a byte
        // at a time must not make each byte cost a parse of everything before it. The
        // parser settles every head of kMaxHead bytes (taken or refused), so the buffer
        // never needs to grow beyond it.
        if (std::find(buf.begin() + std::ptrdiff_t(have), buf.end(), '\n') == buf.end() && buf.size() < http::kMaxHead)
            continue;
        h.request = http::parseRequest(buf.data(), buf.size());
        if (h.request.status == http::Parse::NeedMore)
            continue;
        if (h.request.status == http::Parse::Bad) {
            co_await refuseHttp(s, h.request.refusal);
            co_return h;
        }
        h.ok = true;
        h.early.assign(h.request.forward.begin(), h.request.forward.end());
        h.early.insert(h.early.end(), buf.begin() + std::ptrdiff_t(h.request.consumed), buf.end());
        co_return h;
    }
}

// The same route, limits and statistics for a SOCKS5 CONNECT and an HTTP request: the rule
// file decides, the connection to the node or target must come within "connect_timeout",
// then the client's first bytes (`early`) go ahead of the relay.
awaitable<void> carry(std::shared_ptr<Session> s, Front front, socks5::Address target, std::vector<uint8_t> early)
{
    Tunnel &t = s->tunnel;
    asio::error_code ec;
    s->expireIn(std::chrono::seconds(t.config().connectTimeout));
    Decision d = co_await decide(t, target);
    if (d.route == Route::Self || d.route == Route::Block) {
        co_await refuse(s, front, socks5::NotAllowed, 403);
        co_return;
    }
    if (d.route == Route::Unresolved) {
        co_await refuse(s, front, socks5::HostUnreachable, 502);
        co_return;
    }
    bool connected = false;
    if (d.route == Route::Direct) {
        connected = co_await connectTo(*s, d.direct);
    } else {
        s->viaNode = true;
        const auto node = co_await resolve(t, t.config().server, t.config().serverPort);
        connected = !node.empty() && co_await connectTo(*s, node);
    }
    if (!connected || s->closed) {
        if (!s->closed)
            co_await refuse(s, front, socks5::HostUnreachable, 502);
        s->close();
        co_return;
    }
    s->touch();
    if (front == Front::Socks) {
        const auto local = s->remote.local_endpoint(ec);
        const socks5::Address bound = addressOf(local.address(), local.port());
        co_await reply(s->client, socks5::Succeeded, &bound);
    } else if (front == Front::HttpConnect) {
        const std::string text = http::response(200);
        co_await asio::async_write(s->client, asio::buffer(text), withError(ec));
    } else {
        s->answerGateway = true;
    }

    if (s->viaNode || !early.empty()) {
        // The node learns the target from the first bytes: IV, then the encrypted address
        // header, then whatever the client already sent.
        auto lease = t.buffers().take();
        uint8_t *p = lease.get();
        size_t n = 0;
        // Early bytes come from a SOCKS handshake buffer or an HTTP head of at most
        // kMaxHead bytes (rewritten, a little longer): they always fit a payload buffer.
        static_assert(http::kMaxHead + 1024 <= BufferPool::kSize);
        if (s->viaNode) {
            const size_t ivLength = t.cipher().ivLength;
            randomBytes(p, ivLength);
            s->encrypt = std::make_unique<StreamCipher>(t.cipher(), t.key(), p, true);
            n = ivLength;
            const size_t headerAt = n;
            n += socks5::writeAddress(target, p + n);
            if (!early.empty())
                std::memcpy(p + n, early.data(), early.size());
            n += early.size();
            s->encrypt->apply(p + headerAt, n - headerAt);
        } else {
            std::memcpy(p, early.data(), early.size());
            n = early.size();
        }
        t.totals().sent += early.size();
        co_await asio::async_write(s->remote, asio::buffer(p, n), withError(ec));
        if (ec) {
            s->close();
            co_return;
        }
    }
    s->client.non_blocking(true, ec);
    s->remote.non_blocking(true, ec);
    asio::co_spawn(t.io(), pumpUp(s), asio::detached);
    asio::co_spawn(t.io(), pumpDown(s), asio::detached);
}

awaitable<void> session(std::shared_ptr<Session> s)
{
    Tunnel &t = s->tunnel;
    asio::error_code ec;
    s->client.set_option(tcp::no_delay(true), ec);
    // The greeting and request (or the HTTP head) have one total deadline, not an idle
    // one: a client that drips a byte now and then must not hold a connection open for
    // ever.
    s->expireIn(std::chrono::seconds(t.config().connectTimeout));
    asio::co_spawn(t.io(), watchdog(s), asio::detached);

    // One port, two protocols: a SOCKS5 greeting starts with its version byte 5, an HTTP
    // request with the letters of its method.
    uint8_t first = 0;
    const size_t peeked =
        co_await s->client.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek, withError(ec));
    if (ec || peeked == 0 || s->closed) {
        s->close();
        co_return;
    }
    if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) {
        HttpHead h = co_await readHttpHead(s);
        if (!h.ok || s->closed) {
            s->close();
            co_return;
        }
        co_await carry(s, h.request.connect ? Front::HttpConnect : Front::HttpForward, h.request.target,
                       std::move(h.early));
        co_return;
    }

    Handshake h = co_await readHandshake(*s);
    if (!h.ok || s->closed) {
        s->close();
        co_return;
    }
    if (h.request.command == socks5::Command::UdpAssociate) {
        if (!t.config().udp) {
            co_await reply(s->client, socks5::CommandNotSupported);
            s->close();
            co_return;
        }
        co_await udpAssociate(s, h.request);
        co_return;
    }
    if (h.request.command != socks5::Command::Connect) {
        co_await reply(s->client, socks5::CommandNotSupported);
        s->close();
        co_return;
    }
    co_await carry(s, Front::Socks, h.request.address, std::move(h.early));
}

// ---- UDP ASSOCIATE ----

struct Association : std::enable_shared_from_this<Association> {
    std::shared_ptr<Session> control;
    udp::socket local;  // faces the client
    udp::socket node;   // faces the node, encrypted datagrams
    udp::socket direct; // bypassed targets, plain datagrams
    asio::ip::address clientAddress;
    std::optional<udp::endpoint> clientEndpoint;
    std::optional<udp::endpoint> nodeEndpoint;
    Association(std::shared_ptr<Session> s)
        : control(std::move(s)), local(control->tunnel.io()), node(control->tunnel.io()),
          direct(control->tunnel.io())
    {
    }
    void close()
    {
        asio::error_code ec;
        local.close(ec);
        node.close(ec);
        direct.close(ec);
        control->close();
    }
};

constexpr size_t kDatagram = 65536;
// Datagrams handled per wake-up before yielding to the rest of the loop.
constexpr int kDatagramsPerTurn = 64;

// Associations wait for readability and then read into the tunnel's two shared buffers,
// so an idle association holds no datagram memory. Nothing may suspend between such a read
// and the send that uses it, since the buffers are shared.
uint8_t *scratch(Tunnel &t, int which)
{
    auto &b = which == 0 ? t.udpIn : t.udpOut;
    if (b.empty())
        b.resize(kDatagram + 64 + socks5::kMaxAddressLength);
    return b.data();
}

awaitable<void> udpFromDirect(std::shared_ptr<Association> a);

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
        if (!a.direct.is_open()) {
            a.direct.open(target.protocol(), ec);
            a.direct.non_blocking(true, ec);
            if (const auto b = t.bindAddress(); b && b->is_v4() == target.address().is_v4())
                a.direct.bind(udp::endpoint(*b, 0), ec);
            // Its replies are read from now on; the socket exists only once needed.
            asio::co_spawn(t.io(), udpFromDirect(a.shared_from_this()), asio::detached);
        }
        a.direct.send_to(asio::buffer(in + h.consumed, payload), target, 0, ec);
        return;
    }
    if (!a.nodeEndpoint)
        return;
    // Every datagram to the node: a fresh IV, then the encrypted header and payload.
    uint8_t *out = scratch(t, 1);
    const size_t ivLength = t.cipher().ivLength;
    randomBytes(out, ivLength);
    const size_t body = n - 3;
    std::memcpy(out + ivLength, in + 3, body);
    StreamCipher c(t.cipher(), t.key(), out, true);
    c.apply(out + ivLength, body);
    a.node.send_to(asio::buffer(out, ivLength + body), *a.nodeEndpoint, 0, ec);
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
            a->clientEndpoint = from;
            a->control->expireIn(std::chrono::seconds(t.config().udpTimeout));
            if (auto now = decideNow(t, h.address)) {
                relayFromClient(*a, in, n, h, *now);
                continue;
            }
            // A name to resolve first: the datagram waits in a copy of its own.
            std::vector<uint8_t> copy(in, in + n);
            const Decision d = co_await decide(t, h.address);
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
            const size_t ivLength = t.cipher().ivLength;
            if (!a->nodeEndpoint || from != *a->nodeEndpoint || n <= ivLength || !a->clientEndpoint)
                continue;
            uint8_t *body = in + 3 + ivLength;
            const size_t bodyLength = n - ivLength;
            StreamCipher c(t.cipher(), t.key(), in + 3, false);
            c.apply(body, bodyLength);
            const auto header = socks5::parseAddress(body, bodyLength);
            if (header.status != socks5::Parse::Ok)
                continue;
            a->control->expireIn(std::chrono::seconds(t.config().udpTimeout));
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

awaitable<void> udpFromDirect(std::shared_ptr<Association> a)
{
    Tunnel &t = a->control->tunnel;
    asio::error_code ec;
    constexpr size_t room = 3 + 19; // header of an IPv6 sender is the longest
    while (!a->control->closed) {
        co_await a->direct.async_wait(udp::socket::wait_read, withError(ec));
        if (ec)
            break;
        for (int turn = 0; turn < kDatagramsPerTurn; ++turn) {
            uint8_t *in = scratch(t, 0);
            udp::endpoint from;
            const size_t n = a->direct.receive_from(asio::buffer(in + room, kDatagram), from, 0, ec);
            if (ec)
                break;
            if (!a->clientEndpoint)
                continue;
            uint8_t header[3 + socks5::kMaxAddressLength] = {0, 0, 0};
            const size_t hl = 3 + socks5::writeAddress(addressOf(from.address(), from.port()), header + 3);
            uint8_t *start = in + room - hl;
            std::memcpy(start, header, hl);
            a->control->expireIn(std::chrono::seconds(t.config().udpTimeout));
            t.totals().received += n;
            asio::error_code sendError;
            a->local.send_to(asio::buffer(start, n + hl), *a->clientEndpoint, 0, sendError);
        }
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
            break;
        ec.clear();
    }
}

awaitable<void> udpAssociate(std::shared_ptr<Session> s, const socks5::Request &request)
{
    Tunnel &t = s->tunnel;
    asio::error_code ec;
    auto a = std::make_shared<Association>(s);
    a->clientAddress = s->client.remote_endpoint(ec).address();
    if (const auto ip = literal(request.address); ip && !ip->is_unspecified() && request.address.port != 0)
        a->clientEndpoint = udp::endpoint(*ip, request.address.port);
    const auto listen = asio::ip::make_address(t.config().listenAddress, ec);
    a->local.open(listen.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec)
        a->local.bind(udp::endpoint(listen, 0), ec);
    const auto node = co_await resolve(t, t.config().server, t.config().serverPort);
    if (ec || node.empty()) {
        co_await reply(s->client, socks5::GeneralFailure);
        a->close();
        co_return;
    }
    a->nodeEndpoint = udp::endpoint(node.front().address(), node.front().port());
    a->node.open(a->nodeEndpoint->protocol(), ec);
    a->node.non_blocking(true, ec);
    a->local.non_blocking(true, ec);
    if (const auto b = t.bindAddress(); b && b->is_v4() == a->nodeEndpoint->address().is_v4())
        a->node.bind(udp::endpoint(*b, 0), ec);
    const auto local = a->local.local_endpoint(ec);
    const socks5::Address bound = addressOf(local.address(), local.port());
    co_await reply(s->client, socks5::Succeeded, &bound);
    s->expireIn(std::chrono::seconds(t.config().udpTimeout));
    asio::co_spawn(t.io(), udpFromClient(a), asio::detached);
    asio::co_spawn(t.io(), udpFromNode(a), asio::detached);
    // The association lives as long as its control connection: a read that ends means
    // the client went away (or the watchdog closed it after "udp_timeout" of silence).
    uint8_t sink[64];
    for (;;) {
        co_await s->client.async_read_some(asio::buffer(sink), withError(ec));
        if (ec)
            break;
    }
    a->close();
}

} // namespace

BufferPool::Lease BufferPool::take()
{
    if (free_.empty())
        return Lease(this, std::unique_ptr<uint8_t[]>(new uint8_t[kSize + kHeadroom]));
    auto d = std::move(free_.back());
    free_.pop_back();
    return Lease(this, std::move(d));
}

void BufferPool::put(std::unique_ptr<uint8_t[]> data)
{
    // Enough for bursts of many busy connections; more would only pin memory.
    if (free_.size() < 64)
        free_.push_back(std::move(data));
}

Tunnel::Tunnel(asio::io_context &io, Config config, std::unique_ptr<Acl> acl)
    : io_(io), config_(std::move(config)), acl_(std::move(acl)), spec_(findCipher(config_.method)),
      key_(keyFromPassword(config_.password, spec_->keyLength)), acceptor_(io), statSocket_(io), statTimer_(io)
{
    if (!config_.bindIfaddress.empty())
        bind_ = asio::ip::make_address(config_.bindIfaddress);
}

Tunnel::~Tunnel() = default;

bool Tunnel::start(std::string &error)
{
    asio::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address(config_.listenAddress), config_.listenPort);
    acceptor_.open(ep.protocol(), ec);
    if (!ec)
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor_.bind(ep, ec);
    if (!ec)
        acceptor_.listen(1024, ec);
    if (ec) {
        error = "cannot listen on " + config_.listenAddress + ":" + std::to_string(config_.listenPort) + ": " + ec.message();
        return false;
    }
    if (bind_) {
        // Fail at start, not on every connection, when the address is not this machine's.
        udp::socket probe(io_);
        probe.open(bind_->is_v4() ? udp::v4() : udp::v6(), ec);
        if (!ec)
            probe.bind(udp::endpoint(*bind_, 0), ec);
        if (ec) {
            error = "\"bind_ifaddress\" " + config_.bindIfaddress + " is not an address of this machine: " + ec.message();
            return false;
        }
    }
    beginTime_ = nowMs();
    if (config_.statAddress) {
        const auto a = asio::ip::make_address(config_.statAddress->host);
        statSocket_.open(a.is_v4() ? udp::v4() : udp::v6(), ec);
        statSocket_.connect(udp::endpoint(a, config_.statAddress->port), ec);
        asio::co_spawn(io_, statLoop(), asio::detached);
    }
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    return true;
}

void Tunnel::stop()
{
    stopping_ = true;
    asio::error_code ec;
    acceptor_.close(ec);
    statTimer_.cancel();
    statSocket_.close(ec);
    const std::vector<Session *> open(live.begin(), live.end());
    for (Session *s : open)
        s->close();
}

tcp::endpoint Tunnel::listening() const
{
    asio::error_code ec;
    return acceptor_.local_endpoint(ec);
}

bool Tunnel::isSelf(const asio::ip::address &address, uint16_t port) const
{
    const tcp::endpoint self = listening();
    if (port != self.port())
        return false;
    const auto a = address.is_v6() && address.to_v6().is_v4_mapped()
        ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()))
        : address;
    return a == self.address() || a.is_loopback() || a.is_unspecified();
}

awaitable<void> Tunnel::acceptLoop()
{
    while (!stopping_) {
        asio::error_code ec;
        tcp::socket socket = co_await acceptor_.async_accept(withError(ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || stopping_)
                co_return;
            // Out of descriptors or memory: wait a moment rather than spin.
            asio::steady_timer wait(io_, std::chrono::milliseconds(100));
            co_await wait.async_wait(withError(ec));
            continue;
        }
        if (live.size() >= kMaxSessions)
            continue; // the socket closes here
        asio::co_spawn(io_, session(std::make_shared<Session>(*this, std::move(socket))), asio::detached);
    }
}

awaitable<void> Tunnel::statLoop()
{
    uint64_t lastSent = 0, lastReceived = 0;
    auto next = Clock::now();
    while (!stopping_) {
        const nlohmann::ordered_json d = {{"begin_time", beginTime_},
                                          {"t_sent_data", int64_t(totals_.sent)},
                                          {"t_recv_data", int64_t(totals_.received)},
                                          {"tx", int64_t(totals_.sent - lastSent)},
                                          {"rx", int64_t(totals_.received - lastReceived)}};
        lastSent = totals_.sent;
        lastReceived = totals_.received;
        const std::string text = d.dump();
        asio::error_code ec;
        statSocket_.send(asio::buffer(text), 0, ec); // nobody listening is no error of ours
        next += std::chrono::seconds(1);
        statTimer_.expires_at(next);
        co_await statTimer_.async_wait(withError(ec));
    }
}

} // namespace tarnfly::tunnel
