#pragma once

// One client connection as every part of the engine sees it: its two sockets, the
// deadline the watchdog keeps, and how it ends. The fronts, the connector, the relay and
// the UDP association all work on a Session; none of them owns the others.

#include "Server.h"

#include <asio.hpp>

#include <chrono>
#include <memory>

namespace tarnfly::tunnel {

using Clock = std::chrono::steady_clock;

inline auto withError(asio::error_code &ec) { return asio::redirect_error(asio::use_awaitable, ec); }

struct Session {
    Session(Tunnel &t, asio::ip::tcp::socket c) : tunnel(t), client(std::move(c)), remote(t.io()), timer(t.io())
    {
        tunnel.live.insert(this);
    }
    ~Session() { tunnel.live.erase(this); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    Tunnel &tunnel;
    asio::ip::tcp::socket client;
    asio::ip::tcp::socket remote;
    asio::steady_timer timer;
    Clock::time_point deadline;
    bool closed = false;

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

// Closes the session once its deadline has passed; runs as long as the session is open.
asio::awaitable<void> watchdog(std::shared_ptr<Session> s);

} // namespace tarnfly::tunnel
