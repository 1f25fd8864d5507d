#include "Relay.h"

#include "Session.h"

#include <cstring>

namespace tarnfly::tunnel {

using asio::awaitable;
using asio::ip::tcp;

namespace {

struct Pipe {
    std::shared_ptr<Session> s;
    std::unique_ptr<CipherStream> node; // none on the direct route
    // A plain HTTP request: when the target ends the connection without a byte of answer
    // (a node that could not reach it closes so), the client is told "502" instead.
    bool answerGateway = false;
    int pumpsLeft = 2;
};

void pumpDone(Pipe &p, tcp::socket &to)
{
    asio::error_code ec;
    if (--p.pumpsLeft == 0)
        p.s->close();
    else
        to.shutdown(tcp::socket::shutdown_send, ec);
}

// Client to target. Waits for readability before taking a buffer, so an idle connection
// holds no payload memory.
awaitable<void> pumpUp(std::shared_ptr<Pipe> p)
{
    Session &s = *p->s;
    Tunnel &t = s.tunnel;
    asio::error_code ec;
    while (!s.closed) {
        co_await s.client.async_wait(tcp::socket::wait_read, withError(ec));
        if (ec)
            break;
        auto lease = t.buffers().take();
        const size_t n = s.client.read_some(asio::buffer(lease.get(), BufferPool::kSize), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            continue;
        if (ec || n == 0)
            break;
        s.touch();
        t.totals().sent += n;
        if (p->node && !p->node->seal(lease.get(), n))
            break;
        co_await asio::async_write(s.remote, asio::buffer(lease.get(), n), withError(ec));
        if (ec)
            break;
        s.touch();
    }
    pumpDone(*p, s.remote);
}

awaitable<void> pumpDown(std::shared_ptr<Pipe> p)
{
    Session &s = *p->s;
    Tunnel &t = s.tunnel;
    asio::error_code ec;
    while (!s.closed) {
        co_await s.remote.async_wait(tcp::socket::wait_read, withError(ec));
        if (ec)
            break;
        auto lease = t.buffers().take();
        size_t n = s.remote.read_some(asio::buffer(lease.get(), BufferPool::kSize), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            continue;
        if (ec || n == 0)
            break;
        s.touch();
        uint8_t *data = lease.get();
        if (p->node) {
            const auto opened = p->node->open(data, n);
            if (opened == CipherStream::Opened::Failed)
                break;
            if (opened == CipherStream::Opened::NeedMore)
                continue;
        }
        if (n == 0)
            continue;
        t.totals().received += n;
        p->answerGateway = false;
        co_await asio::async_write(s.client, asio::buffer(data, n), withError(ec));
        if (ec)
            break;
        s.touch();
    }
    if (p->answerGateway && !s.closed) {
        const std::string text = http::response(502);
        co_await asio::async_write(s.client, asio::buffer(text), withError(ec));
    }
    pumpDone(*p, s.client);
}

} // namespace

awaitable<void> relay(std::shared_ptr<Session> s, Front front, const socks5::Address &target,
                      std::unique_ptr<CipherStream> node, std::vector<uint8_t> early)
{
    Tunnel &t = s->tunnel;
    asio::error_code ec;
    auto p = std::make_shared<Pipe>();
    p->s = s;
    p->node = std::move(node);
    p->answerGateway = front == Front::HttpForward;
    if (p->node || !early.empty()) {
        // The node learns the target from the first bytes: IV, then the encrypted address
        // header, then whatever the client already sent.
        auto lease = t.buffers().take();
        uint8_t *out = lease.get();
        size_t n = 0;
        // Early bytes come from a SOCKS handshake buffer or an HTTP head of at most
        // kMaxHead bytes (rewritten, a little longer): they always fit a payload buffer.
        static_assert(http::kMaxHead + 1024 <= BufferPool::kSize);
        if (p->node) {
            if (!p->node->start(out)) {
                s->close(); // a cipher that cannot be set up would send the plaintext
                co_return;
            }
            n = p->node->ivLength();
            const size_t headerAt = n;
            n += socks5::writeAddress(target, out + n);
            if (!early.empty())
                std::memcpy(out + n, early.data(), early.size());
            n += early.size();
            if (!p->node->seal(out + headerAt, n - headerAt)) {
                s->close();
                co_return;
            }
        } else {
            std::memcpy(out, early.data(), early.size());
            n = early.size();
        }
        t.totals().sent += early.size();
        co_await asio::async_write(s->remote, asio::buffer(out, n), withError(ec));
        if (ec) {
            s->close();
            co_return;
        }
    }
    s->client.non_blocking(true, ec);
    s->remote.non_blocking(true, ec);
    asio::co_spawn(t.io(), pumpUp(p), asio::detached);
    asio::co_spawn(t.io(), pumpDown(p), asio::detached);
}

} // namespace tarnfly::tunnel
