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
    // A plain HTTP request's body, and whether the request has ended: what the client
    // sends after it (a second request, meant for another host perhaps) never reaches
    // this target.
    std::optional<http::BodyFramer> body;
    bool requestEnded = false;
    // Bytes a layer of the node's stream answers with while reading (an obfs handshake
    // step): only the upward pump writes to the node, so they wait for it, and a pump
    // waiting for the client is woken for them.
    Bytes reply;
    bool upWaiting = false;
};

void pumpDone(Pipe &p, tcp::socket &to)
{
    asio::error_code ec;
    if (--p.pumpsLeft == 0)
        p.s->close();
    else
        to.shutdown(tcp::socket::shutdown_send, ec);
}

// A second request came behind the first once the first answer was under way (a client
// that keeps its proxy connection and asks again when the answer is in): the exchange
// ends here, and the client, seeing its connection end, asks again on a new one. The
// target is let go, as one that keeps connections alive would hold this one open.
void endExchange(Session &s)
{
    asio::error_code ec;
    s.client.shutdown(tcp::socket::shutdown_send, ec);
    s.remote.close(ec);
}

// Writes the whole buffer; every part the peer takes is progress for the idle rule, so a
// slow reader is never mistaken for a silent one.
awaitable<void> writeAll(Session &s, tcp::socket &to, const uint8_t *data, size_t length, asio::error_code &ec)
{
    while (length > 0 && !s.closed) {
        const size_t n = co_await to.async_write_some(asio::buffer(data, length), withError(ec));
        if (ec)
            co_return;
        data += n;
        length -= n;
        s.touch();
    }
}

// Client to target. Waits for readability before taking a buffer, so an idle connection
// holds no payload memory.
awaitable<void> pumpUp(std::shared_ptr<Pipe> p)
{
    Session &s = *p->s;
    Tunnel &t = s.tunnel;
    asio::error_code ec;
    while (!s.closed) {
        if (!p->reply.empty()) {
            const Bytes reply = std::move(p->reply);
            p->reply.clear();
            co_await writeAll(s, s.remote, reply.data(), reply.size(), ec);
            if (ec)
                break;
        }
        p->upWaiting = true;
        co_await s.client.async_wait(tcp::socket::wait_read, withError(ec));
        p->upWaiting = false;
        if (ec == asio::error::operation_aborted && !s.closed && !p->reply.empty())
            continue;
        if (ec)
            break;
        auto lease = t.buffers().take();
        const size_t n = s.client.read_some(asio::buffer(lease.get(), BufferPool::kSize), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            continue;
        if (ec || n == 0)
            break;
        if (p->requestEnded)
            continue; // dropped, and no sign of life: the idle rule still ends a client that only sends more
        size_t forward = n;
        if (p->body) {
            forward = p->body->take(lease.get(), n);
            if (p->body->bad())
                break;
            p->requestEnded = forward < n;
        }
        s.touch();
        t.totals().sent += forward;
        uint8_t *wire = lease.get();
        size_t wireLength = forward;
        if (p->node && !p->node->seal(wire, wireLength))
            break;
        co_await writeAll(s, s.remote, wire, wireLength, ec);
        if (ec)
            break;
        if (p->requestEnded && !p->answerGateway)
            endExchange(s);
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
            if (p->node->hasReply()) {
                const Bytes reply = p->node->takeReply();
                p->reply.insert(p->reply.end(), reply.begin(), reply.end());
                asio::error_code ignored;
                if (p->upWaiting)
                    s.client.cancel(ignored); // wakes the upward pump, which sends it
            }
            if (opened == CipherStream::Opened::NeedMore)
                continue;
        }
        if (n == 0)
            continue;
        t.totals().received += n;
        p->answerGateway = false;
        ++s.waitingOnClient;
        co_await writeAll(s, s.client, data, n, ec);
        --s.waitingOnClient;
        if (ec)
            break;
    }
    if (p->answerGateway && !s.closed) {
        const std::string text = http::response(502);
        co_await asio::async_write(s.client, asio::buffer(text), withError(ec));
    }
    pumpDone(*p, s.client);
}

} // namespace

awaitable<void> relay(std::shared_ptr<Session> s, Front front, const socks5::Address &target,
                      std::unique_ptr<CipherStream> node, std::vector<uint8_t> early,
                      std::optional<http::BodyFramer> body, bool secondRequest)
{
    Tunnel &t = s->tunnel;
    asio::error_code ec;
    auto p = std::make_shared<Pipe>();
    p->s = s;
    p->node = std::move(node);
    p->answerGateway = front == Front::HttpForward;
    p->body = std::move(body);
    p->requestEnded = secondRequest;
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
            if (!p->node->start()) {
                s->close(); // a cipher that cannot be set up would send the plaintext
                co_return;
            }
            n = socks5::writeAddress(target, out);
            if (!early.empty())
                std::memcpy(out + n, early.data(), early.size());
            n += early.size();
            if (!p->node->seal(out, n)) {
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
