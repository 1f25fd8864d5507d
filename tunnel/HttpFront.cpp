#include "Front.h"
#include "Session.h"

#include <algorithm>

namespace tarnfly::tunnel {

using asio::ip::tcp;

// Closing with unread bytes would reset the connection and could throw the answer away
// before the client reads it, so the sending side is shut first and what the client
// still sends is read and dropped until it closes or the session's deadline passes.
asio::awaitable<void> refuseHttp(std::shared_ptr<Session> s, int status)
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

asio::awaitable<Ask> readHttp(std::shared_ptr<Session> s, std::vector<uint8_t> first)
{
    Ask ask;
    std::vector<uint8_t> buf = std::move(first);
    if (buf.size() > http::kMaxHead)
        buf.resize(http::kMaxHead);
    asio::error_code ec;
    for (bool read = buf.empty();; read = true) {
        size_t have = 0;
        if (read) {
            co_await s->client.async_wait(tcp::socket::wait_read, withError(ec));
            if (ec || s->closed)
                co_return ask;
            const size_t pending = std::max<size_t>(s->client.available(ec), 1);
            have = buf.size();
            buf.resize(have + std::min(pending, http::kMaxHead - have));
            const size_t n = s->client.read_some(asio::buffer(buf.data() + have, buf.size() - have), ec);
            buf.resize(have + n);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                continue;
            if (ec || n == 0)
                co_return ask;
        }
        // Only a new line end can change the verdict; a client that drips its head a byte
        // at a time must not make each byte cost a parse of everything before it. The
        // parser settles every head of kMaxHead bytes (taken or refused), so the buffer
        // never needs to grow beyond it.
        if (std::find(buf.begin() + std::ptrdiff_t(have), buf.end(), '\n') == buf.end() && buf.size() < http::kMaxHead)
            continue;
        ask.http = http::parseRequest(buf.data(), buf.size());
        if (ask.http.status == http::Parse::NeedMore)
            continue;
        if (ask.http.status == http::Parse::Bad) {
            co_await refuseHttp(s, ask.http.refusal);
            co_return ask;
        }
        ask.ok = true;
        ask.front = ask.http.connect ? Front::HttpConnect : Front::HttpForward;
        ask.target = ask.http.target;
        ask.early.assign(ask.http.forward.begin(), ask.http.forward.end());
        ask.early.insert(ask.early.end(), buf.begin() + std::ptrdiff_t(ask.http.consumed), buf.end());
        co_return ask;
    }
}

} // namespace tarnfly::tunnel
