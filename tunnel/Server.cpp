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
#include <sys/resource.h>
#include <sys/socket.h>
#include <mutex>
#include <thread>
#include <unistd.h>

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
    std::unique_ptr<CipherStream> node;
    if (d.route == Route::Proxy)
        node = std::make_unique<CipherStream>(t.node());
    // The node hears the target before the client hears back, so its own connection to
    // the target is under way while the client reads the answer and sends its first bytes.
    if (!co_await sendOpening(*s, ask.target, node.get(), ask.early) || s->closed
        || !co_await answerConnected(*s, ask.front)) {
        s->close();
        co_return;
    }
    co_await relay(s, ask.front, std::move(node), std::move(body), secondRequest);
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
    // The first read is kept and handed to the front it chooses (no peek). A SOCKS5
    // greeting and request fit in it; an HTTP head goes on in the HTTP front.
    std::vector<uint8_t> first(600);
    const size_t n = co_await s->client.async_read_some(asio::buffer(first), withError(ec));
    if (ec || n == 0 || s->closed) {
        s->close();
        co_return;
    }
    first.resize(n);
    const bool http = (first[0] >= 'A' && first[0] <= 'Z') || (first[0] >= 'a' && first[0] <= 'z');
    Ask ask;
    if (http)
        ask = co_await readHttp(s, std::move(first));
    else
        ask = co_await readSocks(*s, std::move(first));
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

Tunnel::Tunnel(asio::io_context &io, Engine &engine) : io_(io), engine_(engine), acceptor_(io) {}

Tunnel::~Tunnel() = default;

const Config &Tunnel::config() const { return engine_.config(); }
const Acl &Tunnel::acl() const { return engine_.acl(); }
const CipherInfo &Tunnel::cipher() const { return engine_.cipher(); }
const std::vector<uint8_t> &Tunnel::key() const { return engine_.key(); }
const NodeSetup &Tunnel::node() const { return engine_.node(); }
BindPolicy &Tunnel::bindPolicy() { return engine_.bindPolicy(); }

void Tunnel::enter(Session *s)
{
    live.insert(s);
    engine_.sessions_.fetch_add(1, std::memory_order_relaxed);
}

void Tunnel::leave(Session *s)
{
    live.erase(s);
    engine_.sessions_.fetch_sub(1, std::memory_order_relaxed);
}

bool Tunnel::listen(const tcp::endpoint &at, std::string &error)
{
    asio::error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec)
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) {
        // Every loop's listener shares the port; the kernel spreads new connections over them.
        const int on = 1;
        if (::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
            ec = asio::error_code(errno, asio::system_category());
    }
    if (!ec)
        acceptor_.bind(at, ec);
    if (!ec)
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec)
        self_ = acceptor_.local_endpoint(ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    return true;
}

void Tunnel::start()
{
    asio::co_spawn(io_, acceptLoop(), asio::detached);
}

void Tunnel::stop()
{
    stopping_ = true;
    asio::error_code ec;
    acceptor_.close(ec);
    const std::vector<Session *> open(live.begin(), live.end());
    for (Session *s : open)
        s->close();
}

bool Tunnel::isSelf(const asio::ip::address &address, uint16_t port) const
{
    const tcp::endpoint &self = self_;
    if (port != self.port())
        return false;
    const auto a = address.is_v6() && address.to_v6().is_v4_mapped()
        ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()))
        : address;
    return a == self.address() || a.is_loopback() || a.is_unspecified();
}

awaitable<void> Tunnel::acceptLoop()
{
    asio::steady_timer wait(io_);
    while (!stopping_) {
        asio::error_code ec;
        if (engine_.sessions() >= engine_.maxSessions()) {
            // Full: new connections wait in the listen queue until one ends, rather than
            // being accepted and dropped.
            wait.expires_after(std::chrono::milliseconds(20));
            co_await wait.async_wait(withError(ec));
            continue;
        }
        tcp::socket socket = co_await acceptor_.async_accept(withError(ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || stopping_)
                co_return;
            // Out of descriptors or memory: wait a moment rather than spin.
            wait.expires_after(std::chrono::milliseconds(100));
            co_await wait.async_wait(withError(ec));
            continue;
        }
        // Another loop may have taken the last place while this one waited in accept: the
        // connection then waits here, unanswered, for a place of its own.
        while (engine_.sessions() >= engine_.maxSessions() && !stopping_) {
            wait.expires_after(std::chrono::milliseconds(20));
            co_await wait.async_wait(withError(ec));
        }
        if (stopping_)
            co_return;
        asio::co_spawn(io_, session(std::make_shared<Session>(*this, std::move(socket))), asio::detached);
    }
}

Engine::Engine(Config config, std::unique_ptr<Acl> acl)
    : config_(std::move(config)), acl_(std::move(acl))
{
    // The configuration was checked when it was read: every name here is one we speak.
    std::string error;
    NodeSetup::make(node_, config_.method, config_.password, config_.protocol, config_.protocolParam, config_.obfs,
                   config_.obfsParam, config_.server, config_.serverPort, error);
    std::optional<asio::ip::address> bind;
    if (!config_.bindIfaddress.empty())
        bind = asio::ip::make_address(config_.bindIfaddress);
    bindPolicy_ = std::make_unique<BindPolicy>(bind);
    const unsigned n = loopCount(config_.threads);
    for (unsigned i = 0; i < n; ++i) {
        loops_.push_back(std::make_unique<asio::io_context>(1));
        tunnels_.push_back(std::make_unique<Tunnel>(*loops_.back(), *this));
    }
}

// Run out or halted, the loops hold nothing that refers to a Tunnel: the members go in
// reverse order (the statistics, the Tunnels, then their loops).
Engine::~Engine() = default;

bool Engine::start(std::string &error)
{
    asio::error_code ec;
    const auto address = asio::ip::make_address(config_.listenAddress);
    tcp::endpoint at(address, config_.listenPort);
    const auto refused = [&](const std::string &why) {
        error = "cannot listen on " + config_.listenAddress + ":" + std::to_string(config_.listenPort) + ": " + why;
        return false;
    };
    {
        // The port must be free: a listener without SO_REUSEPORT takes it for a moment, so
        // an earlier tunnel still on the port is an error here, not a silent sharer of its
        // connections. A port the system hands out is learnt here as well.
        tcp::acceptor probe(io());
        probe.open(at.protocol(), ec);
        if (!ec)
            probe.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            probe.bind(at, ec);
        if (ec)
            return refused(ec.message());
        at = probe.local_endpoint(ec);
    }
    for (auto &t : tunnels_)
        if (!t->listen(at, error))
            return refused(error);
    if (!config_.bindIfaddress.empty()) {
        // Fail at start, not on every connection, when the address is not this machine's.
        const auto bind = asio::ip::make_address(config_.bindIfaddress);
        udp::socket probe(io());
        probe.open(bind.is_v4() ? udp::v4() : udp::v6(), ec);
        if (!ec)
            probe.bind(udp::endpoint(bind, 0), ec);
        if (ec) {
            error = "\"bind_ifaddress\" " + config_.bindIfaddress + " is not an address of this machine: " + ec.message();
            return false;
        }
        if (!bindPolicy_->start(error))
            return false;
    }
    rlimit files{};
    const uint64_t descriptors = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
        ? uint64_t(files.rlim_cur)
        : 1u << 20;
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    // A quarter of the machine's memory for connections at most.
    const uint64_t memory = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) / 4 : 1ull << 30;
    // A busy connection holds two payload buffers and its session; an idle one far less.
    constexpr uint64_t kPerConnection = 2 * (BufferPool::kSize + BufferPool::kHeadroom) + 4096;
    maxSessions_ = sessionCap(descriptors, memory, unsigned(loops_.size()), kPerConnection);
    beginTime_ = nowMs();
    if (config_.statAddress) {
        statSocket_ = std::make_unique<udp::socket>(io());
        statTimer_ = std::make_unique<asio::steady_timer>(io());
        const auto a = asio::ip::make_address(config_.statAddress->host);
        statSocket_->open(a.is_v4() ? udp::v4() : udp::v6(), ec);
        // A fixed source port, known before the ready report names it: the app takes
        // figures from that port only, not from any program that writes to its port.
        statSocket_->bind(udp::endpoint(a.is_v4() ? udp::v4() : udp::v6(), 0), ec);
        statSocket_->connect(udp::endpoint(a, config_.statAddress->port), ec);
        asio::co_spawn(io(), statLoop(), asio::detached);
    }
    for (auto &t : tunnels_)
        t->start();
    return true;
}

void Engine::run()
{
    // An error that escapes any loop ends them all and is reported as the first loop's.
    std::mutex lock;
    std::exception_ptr failure;
    const auto runLoop = [&](asio::io_context &io) {
        try {
            io.run();
        } catch (...) {
            {
                const std::lock_guard guard(lock);
                if (!failure)
                    failure = std::current_exception();
            }
            halt();
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 1; i < loops_.size(); ++i)
        threads.emplace_back([&runLoop, io = loops_[i].get()] { runLoop(*io); });
    runLoop(*loops_.front());
    for (auto &t : threads)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

void Engine::stop()
{
    stopping_ = true;
    for (size_t i = 0; i < loops_.size(); ++i)
        asio::post(*loops_[i], [t = tunnels_[i].get()] { t->stop(); });
    asio::post(io(), [this] {
        if (statTimer_)
            statTimer_->cancel();
        asio::error_code ec;
        if (statSocket_)
            statSocket_->close(ec);
    });
}

void Engine::halt()
{
    for (auto &io : loops_)
        io->stop();
}

tcp::endpoint Engine::listening() const
{
    return tunnels_.front()->listening();
}

uint16_t Engine::statSourcePort() const
{
    asio::error_code ec;
    return statSocket_ && statSocket_->is_open() ? statSocket_->local_endpoint(ec).port() : 0;
}

awaitable<void> Engine::statLoop()
{
    uint64_t lastSent = 0, lastReceived = 0;
    auto next = Clock::now();
    while (!stopping_) {
        uint64_t sent = 0, received = 0;
        for (const auto &t : tunnels_) {
            sent += t->totals().sent.load(std::memory_order_relaxed);
            received += t->totals().received.load(std::memory_order_relaxed);
        }
        const nlohmann::ordered_json d = {{"begin_time", beginTime_},
                                          {"t_sent_data", int64_t(sent)},
                                          {"t_recv_data", int64_t(received)},
                                          {"tx", int64_t(sent - lastSent)},
                                          {"rx", int64_t(received - lastReceived)}};
        lastSent = sent;
        lastReceived = received;
        const std::string text = d.dump();
        asio::error_code ec;
        statSocket_->send(asio::buffer(text), 0, ec); // nobody listening is no error of ours
        next += std::chrono::seconds(1);
        statTimer_->expires_at(next);
        co_await statTimer_->async_wait(withError(ec));
    }
}

} // namespace tarnfly::tunnel
