/*
 * Makes the machine's redirected TCP connections and DNS queries go through the tunnel. DnsFront's
 * answers feed the shared NameBook from names() with address-to-name pairs, and transparentAsk
 * reads it back so a redirected connection can carry the name its address was answered for.
 * transparentDecision then routes by that name or by the address. Each DNS query runs in its own
 * coroutine over its own proxied connection, and the number in flight is capped.
 */
#include "Transparent.h"

#include "CipherStream.h"
#include "Connector.h"
#include "DnsMessage.h"
#include "Endpoints.h"
#include "Server.h"
#include "Session.h"

#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>

namespace tarnfly::tunnel {

using asio::ip::tcp;
using asio::ip::udp;

// An address already present gets its name replaced but keeps its place in order_, so eviction
// follows first insertion, not last update.
void NameBook::remember(const asio::ip::address &address, const std::string &name)
{
    std::lock_guard lock(mutex_);
    auto it = names_.find(address);
    if (it != names_.end()) {
        it->second = name;
        return;
    }
    // order_ holds each address once, so dropping its front and that map entry keeps the two the
    // same size.
    if (names_.size() >= kMaxEntries) {
        names_.erase(order_.front());
        order_.pop_front();
    }
    names_.emplace(address, name);
    order_.push_back(address);
}

std::optional<std::string> NameBook::nameOf(const asio::ip::address &address) const
{
    std::lock_guard lock(mutex_);
    const auto it = names_.find(address);
    if (it == names_.end())
        return std::nullopt;
    return it->second;
}

NameBook &names()
{
    static NameBook book;
    return book;
}

std::optional<tcp::endpoint> originalDestination(tcp::socket &socket)
{
    asio::error_code ec;
    // Only IPv4 is handled: SO_ORIGINAL_DST under SOL_IP is the IPv4 option.
    const auto local = socket.local_endpoint(ec);
    if (ec || !local.address().is_v4())
        return std::nullopt;
    sockaddr_in original{};
    socklen_t length = sizeof original;
    if (::getsockopt(socket.native_handle(), SOL_IP, SO_ORIGINAL_DST, &original, &length) != 0 ||
        original.sin_family != AF_INET)
        return std::nullopt;
    const tcp::endpoint ep(asio::ip::address_v4(ntohl(original.sin_addr.s_addr)), ntohs(original.sin_port));
    // When nothing rewrote the destination, conntrack reports the listener's own endpoint.
    if (ep == local)
        return std::nullopt; // made to the listener itself
    return ep;
}

std::optional<Ask> transparentAsk(Tunnel &t, tcp::socket &socket)
{
    if (!t.config().transparent)
        return std::nullopt;
    const auto original = originalDestination(socket);
    if (!original)
        return std::nullopt;
    Ask ask;
    ask.ok = true;
    ask.front = Front::Transparent;
    ask.command = socks5::Command::Connect;
    if (t.isSelf(original->address(), original->port())) {
        // Never relayed to itself: the route refuses it.
        ask.target = addressOf(original->address(), original->port());
        return ask;
    }
    ask.target = addressOf(original->address(), original->port());
    // The target stays the dialled address; the name is only for rule matching, on the same port.
    if (const auto name = names().nameOf(original->address())) {
        socks5::Address byName;
        byName.type = socks5::AddressType::Domain;
        byName.domain = *name;
        byName.port = original->port();
        ask.ruleName = byName;
    }
    return ask;
}

Decision transparentDecision(Tunnel &t, const Ask &ask)
{
    const auto address = literal(ask.target);
    if (!ask.ruleName || !address)
        return *decideNow(t, ask.target); // an address always settles at once
    // When the name settles nothing at once, the known address decides instead of resolving the
    // name again.
    if (auto byName = decideNow(t, *ask.ruleName))
        return *byName;
    Decision d;
    // Checked before the ACL so the tunnel never connects to its own listener.
    if (t.isSelf(*address, ask.target.port)) {
        d.route = Route::Self;
        return d;
    }
    const Acl &acl = t.acl();
    // Both arrays exist, but only the one of the address's family is read, with length 4 or 16.
    const auto bytes4 = address->is_v4() ? address->to_v4().to_bytes() : std::array<unsigned char, 4>{};
    const auto bytes6 = address->is_v6() ? address->to_v6().to_bytes() : std::array<unsigned char, 16>{};
    const uint8_t *raw = address->is_v4() ? bytes4.data() : bytes6.data();
    const size_t length = address->is_v4() ? 4 : 16;
    // The block check comes first: an address both blocked and on the proxy list is blocked.
    if (acl.routeAddress(raw, length) == Acl::Route::Block) {
        d.route = Route::Block;
    } else if (acl.addressOnProxyList(raw, length)) {
        d.route = Route::Proxy;
    } else {
        d.route = Route::Direct;
        d.direct.emplace_back(*address, ask.target.port);
    }
    return d;
}

DnsFront::DnsFront(Tunnel &t, udp::endpoint upstream) : tunnel_(t), upstream_(upstream), socket_(t.io()) {}

bool DnsFront::start(std::string &error)
{
    const auto listening = tunnel_.listening();
    // The same address and port as the TCP listener, over UDP.
    const udp::endpoint ep(listening.address(), listening.port());
    asio::error_code ec;
    socket_.open(ep.protocol(), ec);
    if (!ec)
        socket_.bind(ep, ec);
    if (ec) {
        error = "cannot take UDP " + ep.address().to_string() + ":" + std::to_string(ep.port()) + " for DNS: " + ec.message();
        return false;
    }
    asio::co_spawn(tunnel_.io(), serve(), asio::detached);
    return true;
}

void DnsFront::stop()
{
    asio::error_code ec;
    socket_.close(ec);
}

asio::awaitable<void> DnsFront::serve()
{
    std::vector<uint8_t> buf(4096);
    while (socket_.is_open() && !tunnel_.stopping()) {
        udp::endpoint from;
        asio::error_code ec;
        const size_t n = co_await socket_.async_receive_from(asio::buffer(buf), from, withError(ec));
        // stop() closing the socket aborts the pending receive; that ends serving instead of
        // looping.
        if (ec == asio::error::operation_aborted || !socket_.is_open())
            co_return;
        if (ec || !dns::isQuery(buf.data(), n))
            continue;
        // A burst beyond this is dropped; the programs ask again.
        if (inFlight_ >= kMaxInFlight)
            continue;
        // The Count guard in answer decrements on every exit path, so each spawned query counts
        // once.
        ++inFlight_;
        // The query is copied because buf is reused by the next receive.
        asio::co_spawn(tunnel_.io(), answer(from, std::vector<uint8_t>(buf.begin(), buf.begin() + n)), asio::detached);
    }
}

asio::awaitable<void> DnsFront::answer(udp::endpoint from, std::vector<uint8_t> query)
{
    struct Count {
        size_t &n;
        ~Count() { --n; }
    } count{inFlight_};
    Tunnel &t = tunnel_;
    auto s = std::make_shared<Session>(t, tcp::socket(t.io()));
    s->expireIn(std::chrono::seconds(t.config().connectTimeout));
    s->connecting = true;
    asio::co_spawn(t.io(), watchdog(s), asio::detached);
    // DNS always goes through the node, whatever the rules say.
    Decision proxy;
    proxy.route = Route::Proxy;
    const bool connected = co_await connectOut(*s, proxy);
    s->connecting = false;
    if (!connected || s->closed) {
        s->close();
        co_return;
    }
    s->touch();
    CipherStream node(t.node());
    if (!node.start()) {
        s->close(); // never the plaintext
        co_return;
    }
    // The upstream's address, then the query with its TCP length prefix; the first write
    // carries the IV.
    std::vector<uint8_t> out(socks5::kMaxAddressLength + 2 + query.size());
    // Then the length in two big-endian bytes, as DNS over TCP frames it: a 40-byte query gets
    // 0x00 0x28.
    size_t at = socks5::writeAddress(addressOf(upstream_.address(), upstream_.port()), out.data());
    out[at++] = uint8_t(query.size() >> 8);
    out[at++] = uint8_t(query.size());
    std::copy(query.begin(), query.end(), out.begin() + at);
    at += query.size();
    uint8_t *wire = out.data();
    size_t wireLength = at;
    // seal may move `wire` and change `wireLength`, which it takes by reference; only what it
    // returns is sent.
    if (!node.seal(wire, wireLength)) {
        s->close();
        co_return;
    }
    asio::error_code ec;
    co_await asio::async_write(s->remote, asio::buffer(wire, wireLength), withError(ec));
    std::vector<uint8_t> reply;
    std::vector<uint8_t> buf(4096);
    while (!ec && !s->closed) {
        size_t n = co_await s->remote.async_read_some(asio::buffer(buf), withError(ec));
        if (ec || n == 0)
            break;
        s->touch();
        uint8_t *data = buf.data();
        // open works in place on `data` and `n`, leaving only the plaintext a whole frame carried.
        const auto opened = node.open(data, n);
        if (opened == CipherStream::Opened::Failed)
            break;
        if (node.hasReply()) {
            // A protocol layer's acknowledgement goes back before anything else.
            const Bytes ack = node.takeReply();
            co_await asio::async_write(s->remote, asio::buffer(ack), withError(ec));
        }
        if (opened == CipherStream::Opened::NeedMore)
            continue;
        reply.insert(reply.end(), data, data + n);
        if (reply.size() > 65535 + 2)
            break;
        // With the prefix 0x01 0x2c (300), reading stops once 302 bytes are in.
        if (reply.size() >= 2 && reply.size() >= 2 + size_t(reply[0] << 8 | reply[1]))
            break;
    }
    s->close();
    if (reply.size() < 2)
        co_return;
    const size_t length = size_t(reply[0] << 8 | reply[1]);
    // Checks that the whole message arrived, that it is at least a 12-byte DNS header, and that
    // its ID matches the query's first two bytes.
    if (reply.size() < 2 + length || length < 12 || reply[2] != query[0] || reply[3] != query[1])
        co_return;
    t.totals().received += length;
    t.totals().sent += query.size();
    // Each A and AAAA address in the answer maps to the answered name, for later redirected
    // connections to find.
    if (const auto a = dns::parseAnswer(reply.data() + 2, length)) {
        for (const auto &v : a->v4)
            names().remember(asio::ip::address_v4(v), a->name);
        for (const auto &v : a->v6)
            names().remember(asio::ip::address_v6(v), a->name);
    }
    // Sent without the length prefix, from the listener's socket, so the answer comes from the
    // address the program asked.
    if (socket_.is_open())
        socket_.send_to(asio::buffer(reply.data() + 2, length), from, 0, ec);
}

} // namespace tarnfly::tunnel
