/*
 * Answers the client in its own protocol, refusing with a SOCKS5 reply, an HTTP status or a bare
 * close, or confirming the connection to the target.
 */
#include "Front.h"

#include "Endpoints.h"
#include "Session.h"

namespace tarnfly::tunnel {

asio::awaitable<void> refuse(std::shared_ptr<Session> s, Front front, socks5::Reply socksCode, int httpStatus)
{
    if (front == Front::Socks) {
        co_await socksReply(s->client, socksCode);
        s->close();
    } else if (front == Front::Transparent) {
        s->close(); // the program sees its connection end, as if the target had refused it
    } else {
        co_await refuseHttp(s, httpStatus);
    }
}

asio::awaitable<bool> answerConnected(Session &s, Front front)
{
    asio::error_code ec;
    if (front == Front::Socks) {
        // If local_endpoint fails, the reply still goes out with the unset endpoint, and the
        // recorded error makes the result false.
        const auto local = s.remote.local_endpoint(ec);
        const socks5::Address bound = addressOf(local.address(), local.port());
        co_await socksReply(s.client, socks5::Succeeded, &bound);
    } else if (front == Front::HttpConnect) {
        const std::string text = http::response(200);
        co_await asio::async_write(s.client, asio::buffer(text), withError(ec));
    }
    // HttpForward and Transparent write nothing, so the result is true for them.
    co_return !ec;
}

} // namespace tarnfly::tunnel
