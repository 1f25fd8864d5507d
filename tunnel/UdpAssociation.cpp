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
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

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

// Datagrams move in batches of up to kBatch per system call (recvmmsg, sendmmsg).
constexpr int kBatch = 8;
constexpr size_t kSlot = kDatagram + kDatagramGrowth + socks5::kMaxAddressLength;

// Associations wait for readability and then read into their loop's two shared buffers
// (a batch of slots each, made when the loop first carries UDP), so an idle association
// holds no datagram memory. Nothing may suspend between such a read and the send that
// uses it, since the buffers are shared.
uint8_t *slot(Tunnel &t, int which, int index)
{
    auto &b = which == 0 ? t.udpIn : t.udpOut;
    if (b.empty())
        b.resize(kBatch * kSlot);
    return b.data() + size_t(index) * kSlot;
}

// Datagrams read in one call: where each starts, its length and sender.
struct Inbox {
    mmsghdr msgs[kBatch] = {};
    iovec iov[kBatch] = {};
    sockaddr_storage from[kBatch] = {};

    // Reads up to kBatch datagrams into the input slots at `offset`; the count, or -1
    // with `ec` set (would_block when there are none).
    int read(Tunnel &t, int fd, size_t offset, asio::error_code &ec)
    {
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {slot(t, 0, i) + offset, kDatagram};
            msgs[i].msg_hdr = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        for (;;) {
            const int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n >= 0) {
                ec.clear();
                return n;
            }
            if (errno != EINTR) {
                ec = asio::error_code(errno, asio::system_category());
                return -1;
            }
        }
    }
    udp::endpoint sender(int i) const
    {
        udp::endpoint e;
        const size_t n = std::min<size_t>(msgs[i].msg_hdr.msg_namelen, e.capacity());
        std::memcpy(e.data(), &from[i], n);
        e.resize(n);
        return e;
    }
    // A datagram longer than its slot is cut: dropped, never carried in part.
    bool whole(int i) const { return (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) == 0; }
};

// Datagrams to send in one call, all from one socket.
struct Outbox {
    mmsghdr msgs[kBatch] = {};
    iovec iov[kBatch] = {};
    int count = 0;

    void add(uint8_t *data, size_t length, const udp::endpoint &to)
    {
        iov[count] = {data, length};
        msgs[count].msg_hdr = {};
        msgs[count].msg_hdr.msg_iov = &iov[count];
        msgs[count].msg_hdr.msg_iovlen = 1;
        msgs[count].msg_hdr.msg_name = const_cast<sockaddr *>(to.data());
        msgs[count].msg_hdr.msg_namelen = socklen_t(to.size());
        ++count;
    }
    // Sends what is gathered; a datagram the system refuses is lost, as UDP may lose it.
    void flush(int fd)
    {
        for (int at = 0; at < count;) {
            const int n = ::sendmmsg(fd, msgs + at, unsigned(count - at), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            at += n > 0 ? n : 1; // skip the one that failed
        }
        count = 0;
    }
};

awaitable<void> udpFromDirect(std::shared_ptr<Association> a, udp::socket &direct);

// One datagram from the client, already read into `in`; one for the node is sealed into
// `out` and gathered in `box`.
void relayFromClient(Association &a, uint8_t *in, size_t n, const socks5::UdpHeader &h, const Decision &d,
                     uint8_t *out, Outbox &box)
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
    const size_t sealed = a.codec.seal(in + 3, n - 3, out, kDatagram + kDatagramGrowth);
    if (sealed == 0)
        return; // never the plaintext
    box.add(out, sealed, *a.nodeEndpoint);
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

// Only the client that asked for the association may use it.
bool fromTheClient(const Association &a, const udp::endpoint &from)
{
    return from.address() == a.clientAddress && (!a.clientEndpoint || *a.clientEndpoint == from);
}

awaitable<void> udpFromClient(std::shared_ptr<Association> a)
{
    Tunnel &t = a->control->tunnel;
    asio::error_code ec;
    Inbox inbox;
    Outbox box;
    while (!a->control->closed) {
        co_await a->local.async_wait(udp::socket::wait_read, withError(ec));
        if (ec)
            break;
        for (int turn = 0; turn < kDatagramsPerTurn / kBatch && !a->control->closed; ++turn) {
            const int got = inbox.read(t, a->local.native_handle(), 0, ec);
            if (got < 0)
                break;
            // Datagrams behind one whose name must be looked up wait, in copies of their own
            // (the slots are the loop's, not this association's), and go in order after it.
            std::vector<std::pair<std::vector<uint8_t>, udp::endpoint>> later;
            for (int i = 0; i < got && !a->control->closed; ++i) {
                uint8_t *in = slot(t, 0, i);
                const size_t n = inbox.msgs[i].msg_len;
                if (!inbox.whole(i))
                    continue;
                const udp::endpoint from = inbox.sender(i);
                if (!later.empty()) {
                    later.emplace_back(std::vector<uint8_t>(in, in + n), from);
                    continue;
                }
                if (!fromTheClient(*a, from))
                    continue;
                const auto h = socks5::parseUdpHeader(in, n);
                if (h.status != socks5::Parse::Ok)
                    continue;
                if (!a->clientEndpoint && !isTheClient(*a, from))
                    continue;
                a->clientEndpoint = from;
                if (auto now = decideNow(t, socks5::canonical(h.address)))
                    relayFromClient(*a, in, n, h, *now, slot(t, 1, box.count), box);
                else
                    later.emplace_back(std::vector<uint8_t>(in, in + n), from);
            }
            box.flush(a->node.native_handle());
            for (auto &[copy, from] : later) {
                if (a->control->closed || !fromTheClient(*a, from))
                    continue;
                const auto h = socks5::parseUdpHeader(copy.data(), copy.size());
                if (h.status != socks5::Parse::Ok)
                    continue;
                if (!a->clientEndpoint && !isTheClient(*a, from))
                    continue;
                a->clientEndpoint = from;
                const Decision d = co_await decide(t, socks5::canonical(h.address));
                relayFromClient(*a, copy.data(), copy.size(), h, d, slot(t, 1, 0), box);
                box.flush(a->node.native_handle());
            }
            box.flush(a->node.native_handle());
            if (got < kBatch)
                break;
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
    Inbox inbox;
    Outbox box;
    while (!a->control->closed) {
        co_await a->node.async_wait(udp::socket::wait_read, withError(ec));
        if (ec)
            break;
        for (int turn = 0; turn < kDatagramsPerTurn / kBatch; ++turn) {
            // Three bytes of room in front of each for the SOCKS header's RSV RSV FRAG.
            const int got = inbox.read(t, a->node.native_handle(), 3, ec);
            if (got < 0)
                break;
            for (int i = 0; i < got; ++i) {
                uint8_t *in = slot(t, 0, i);
                const size_t n = inbox.msgs[i].msg_len;
                if (!inbox.whole(i) || !a->nodeEndpoint || inbox.sender(i) != *a->nodeEndpoint || !a->clientEndpoint)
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
                box.add(start, bodyLength + 3, *a->clientEndpoint);
            }
            box.flush(a->local.native_handle());
            if (got < kBatch)
                break;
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
            uint8_t *in = slot(t, 0, 0);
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
