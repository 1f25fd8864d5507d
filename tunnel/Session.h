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
        tunnel.enter(this);
    }
    ~Session() { tunnel.leave(this); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    Tunnel &tunnel;
    asio::ip::tcp::socket client;
    asio::ip::tcp::socket remote;
    asio::steady_timer timer;
    Clock::time_point deadline;
    Clock::time_point armed = Clock::time_point::max(); // what the watchdog's timer waits for
    bool closed = false;
    // The connection to the node or target is under way: at the deadline the attempt is
    // given up and the client answered, not dropped.
    bool connecting = false;
    // Bytes wait for the client to read them. A client that pauses (a paused video) is
    // the user's own program taking its time, not a dead connection: the idle rule waits
    // for it. A client that is gone ends the write itself: its closed socket at once, one
    // that vanished from the network when the kernel gives up retransmitting (a
    // TCP_USER_TIMEOUT would also end a paused client, whose window stays shut).
    int waitingOnClient = 0;

    void expireIn(std::chrono::seconds s)
    {
        deadline = Clock::now() + s;
        // The watchdog sleeps until the deadline it last saw; an earlier one wakes it.
        if (deadline < armed)
            timer.cancel();
    }
    // No deadline: the session ends only when one of its sockets does.
    void holdOpen() { deadline = Clock::time_point::max(); }
    // Progress either way: the idle time starts again.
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
