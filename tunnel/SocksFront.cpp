/*
 * Reads a SOCKS5 greeting and request from a client into an Ask, or returns an Ask that is not ok
 * when the exchange fails. readSocks starts from bytes already read (`first`) and reads more only
 * when a parse needs more. It answers the greeting itself, then parses the request that follows.
 * socksReply writes a reply with a bound address.
 */
#include "Front.h"
#include "Session.h"

#include <algorithm>
#include <cstring>

namespace tarnfly::tunnel {

using asio::ip::tcp;

asio::awaitable<void> socksReply(tcp::socket &socket, socks5::Reply code, const socks5::Address *bound)
{
    // Reply layout: version 5, the reply code, a reserved zero, then the address from offset 3.
    uint8_t out[3 + socks5::kMaxAddressLength] = {5, uint8_t(code), 0};
    socks5::Address zero;
    const size_t n = socks5::writeAddress(bound ? *bound : zero, out + 3);
    asio::error_code ec;
    co_await asio::async_write(socket, asio::buffer(out, 3 + n), withError(ec));
}

asio::awaitable<Ask> readSocks(Session &s, std::vector<uint8_t> first)
{
    Ask ask;
    ask.front = Front::Socks;
    uint8_t buf[600];
    size_t have = std::min(first.size(), sizeof buf);
    std::memcpy(buf, first.data(), have);
    asio::error_code ec;
    bool greeted = false;
    // The first pass parses `first` without reading; a read happens first only when nothing came
    // in.
    for (bool read = have == 0;; read = true) {
        if (read) {
            if (have == sizeof buf)
                co_return ask; // no valid greeting and request are this long
            const size_t n =
                co_await s.client.async_read_some(asio::buffer(buf + have, sizeof buf - have), withError(ec));
            if (ec || n == 0)
                co_return ask;
            have += n;
        }
        if (!greeted) {
            const auto g = socks5::parseGreeting(buf, have);
            if (g.status == socks5::Parse::NeedMore)
                continue;
            if (g.status == socks5::Parse::Bad || !g.noAuth) {
                const uint8_t refuse[2] = {5, 0xff};
                // 0xff goes back only for a well-formed greeting without no-auth; a malformed one
                // gets no answer.
                if (g.status == socks5::Parse::Ok)
                    co_await asio::async_write(s.client, asio::buffer(refuse), withError(ec));
                co_return ask;
            }
            const uint8_t accept[2] = {5, 0};
            co_await asio::async_write(s.client, asio::buffer(accept), withError(ec));
            if (ec)
                co_return ask;
            // The greeting is dropped from the front so the request parses from offset 0; request
            // bytes that came in the same read are kept.
            std::memmove(buf, buf + g.consumed, have - g.consumed);
            have -= g.consumed;
            greeted = true;
        }
        const auto r = socks5::parseRequest(buf, have);
        if (r.status == socks5::Parse::NeedMore)
            continue;
        if (r.status == socks5::Parse::Bad) {
            co_await socksReply(s.client, r.refusal);
            co_return ask;
        }
        ask.ok = true;
        ask.command = r.command;
        ask.target = r.address;
        // Anything the client sent after the request is kept as early data.
        ask.early.assign(buf + r.consumed, buf + have);
        co_return ask;
    }
}

} // namespace tarnfly::tunnel
