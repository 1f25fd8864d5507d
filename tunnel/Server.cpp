#include "Server.h"

#include "CipherStream.h"
#include "Connector.h"
#include "Front.h"
#include "Relay.h"
#include "Route.h"
#include "Session.h"
#include "Transparent.h"
#include "UdpAssociation.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tarnfly::tunnel {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The same route, limits and statistics for a SOCKS5 CONNECT and an HTTP request: the rule
// file decides, the connection to the node or target must come within "connect_timeout",
// then the client's first bytes (`early`) go ahead of the relay.
awaitable<void> carry(std::shared_ptr<Session> s, Ask ask)
{
    Tunnel &t = s->tunnel;
    // A plain request: only its body goes to the target, not what the client sent behind
    // it (checked before anything is connected, so a body that cannot be framed is refused).
    std::optional<http::BodyFramer> body;
    bool secondRequest = false;
    if (ask.front == Front::HttpForward) {
        body.emplace(ask.http);
        const size_t head = ask.http.forward.size();
        const size_t keep = body->take(ask.early.data() + head, ask.early.size() - head);
        if (body->bad()) {
            co_await refuseHttp(s, 400);
            co_return;
        }
        secondRequest = head + keep < ask.early.size();
        ask.early.resize(head + keep);
    }
    s->expireIn(std::chrono::seconds(t.config().connectTimeout));
    s->connecting = true;
    Decision d;
    if (ask.front == Front::Transparent)
        d = transparentDecision(t, ask);
    else
        d = co_await decide(t, ask.target, s->deadline);
    const bool inTime = s->connecting;
    s->connecting = inTime && (d.route == Route::Direct || d.route == Route::Proxy);
    if (!inTime && !s->closed) {
        // The look-up outlived the deadline.
        co_await refuse(s, ask.front, socks5::HostUnreachable, 502);
        co_return;
    }
    if (d.route == Route::Self || d.route == Route::Block) {
        co_await refuse(s, ask.front, socks5::NotAllowed, 403);
        co_return;
    }
    if (d.route == Route::Unresolved) {
        co_await refuse(s, ask.front, socks5::HostUnreachable, 502);
        co_return;
    }
    const bool connected = co_await connectOut(*s, d);
    s->connecting = false;
    if (!connected || s->closed) {
        if (!s->closed)
            co_await refuse(s, ask.front, socks5::HostUnreachable, 502);
        s->close();
        co_return;
    }
    s->touch();
    if (!co_await answerConnected(*s, ask.front)) {
        s->close();
        co_return;
    }
    std::unique_ptr<CipherStream> node;
    if (d.route == Route::Proxy)
        node = std::make_unique<CipherStream>(t.node());
    co_await relay(s, ask.front, ask.target, std::move(node), std::move(ask.early), std::move(body), secondRequest);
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

    // Redirected by the firewall (whole-machine routing): no request to read, and the
    // program may wait for the server to speak first.
    if (auto redirected = transparentAsk(t, s->client)) {
        co_await carry(s, std::move(*redirected));
        co_return;
    }

    // One port, two protocols: a SOCKS5 greeting starts with its version byte 5, an HTTP
    // request with the letters of its method.
    uint8_t first = 0;
    const size_t peeked =
        co_await s->client.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek, withError(ec));
    if (ec || peeked == 0 || s->closed) {
        s->close();
        co_return;
    }
    const bool http = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
    Ask ask;
    if (http)
        ask = co_await readHttp(s);
    else
        ask = co_await readSocks(*s);
    if (!ask.ok || s->closed) {
        s->close();
        co_return;
    }
    ask.target = socks5::canonical(ask.target);
    if (ask.front == Front::Socks && ask.command == socks5::Command::UdpAssociate && t.config().udp) {
        co_await udpAssociate(s, ask.target);
        co_return;
    }
    if (ask.front == Front::Socks && ask.command != socks5::Command::Connect) {
        co_await socksReply(s->client, socks5::CommandNotSupported);
        s->close();
        co_return;
    }
    co_await carry(s, std::move(ask));
}

} // namespace

awaitable<void> watchdog(std::shared_ptr<Session> s)
{
    while (!s->closed) {
        s->armed = s->deadline;
        s->timer.expires_at(s->deadline);
        asio::error_code ec;
        co_await s->timer.async_wait(withError(ec));
        if (s->closed || s->tunnel.stopping())
            break;
        if (Clock::now() < s->deadline)
            continue; // woken early for a shorter deadline, or the deadline moved on
        if (s->connecting) {
            // The node or target did not accept in time: the attempt ends, and the client
            // is answered within one more such period.
            asio::error_code ignored;
            s->connecting = false;
            s->remote.close(ignored);
            s->expireIn(std::chrono::seconds(s->tunnel.config().connectTimeout));
        } else if (s->waitingOnClient > 0) {
            s->touch();
        } else {
            s->close();
        }
    }
}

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
    : io_(io), config_(std::move(config)), acl_(std::move(acl)), acceptor_(io), statSocket_(io), statTimer_(io)
{
    if (!config_.bindIfaddress.empty())
        bind_ = asio::ip::make_address(config_.bindIfaddress);
    // The configuration was checked when it was read: every name here is one we speak.
    std::string error;
    NodeSpec::make(node_, config_.method, config_.password, config_.protocol, config_.protocolParam, config_.obfs,
                   config_.obfsParam, config_.server, config_.serverPort, error);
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
        bindPolicy_ = BindPolicy(bind_);
        if (!bindPolicy_.start(error))
            return false;
    }
    beginTime_ = nowMs();
    if (config_.statAddress) {
        const auto a = asio::ip::make_address(config_.statAddress->host);
        statSocket_.open(a.is_v4() ? udp::v4() : udp::v6(), ec);
        // A fixed source port, known before the ready report names it: the app takes
        // figures from that port only, not from any program that writes to its port.
        statSocket_.bind(udp::endpoint(a.is_v4() ? udp::v4() : udp::v6(), 0), ec);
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

uint16_t Tunnel::statSourcePort() const
{
    asio::error_code ec;
    return statSocket_.is_open() ? statSocket_.local_endpoint(ec).port() : 0;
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
