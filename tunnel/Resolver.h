#pragma once

// Name look-ups for the direct route and for the node's own name. The system resolver
// blocks, so look-ups run on a few threads of their own, several at once: a name whose
// DNS never answers holds one thread, not every other look-up behind it. Each name has
// at most one look-up under way; whoever asks for it meanwhile waits for that one.

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnfly::tunnel {

class Tunnel;

class Resolver {
public:
    // Look-ups under way at once (threads); more names wait in line for a free thread.
    static constexpr size_t kThreads = 8;
    // Names waiting in line; beyond that a look-up fails at once rather than pile up.
    static constexpr size_t kQueue = 1024;

    explicit Resolver(asio::io_context &io);
    ~Resolver();
    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;

    // The addresses of `host` with `port`; empty when it does not resolve, or not before
    // `deadline` (the look-up itself goes on, for whoever asks next).
    asio::awaitable<std::vector<asio::ip::tcp::endpoint>> lookup(const std::string &host, uint16_t port,
                                                                 std::chrono::steady_clock::time_point deadline);

private:
    struct Waiter;
    struct Shared; // the line of names and the threads, outliving this object if a thread is stuck
    void finished(const std::string &host, std::vector<asio::ip::address> addresses);

    asio::io_context &io_;
    std::shared_ptr<Shared> shared_;
    // Names under way and who waits for each (touched on the event loop only).
    std::unordered_map<std::string, std::vector<std::shared_ptr<Waiter>>> pending_;
    std::shared_ptr<bool> alive_;
};

// The endpoints of `host` (an address literal is taken as it is); empty when the name
// does not resolve before `deadline`.
asio::awaitable<std::vector<asio::ip::tcp::endpoint>>
resolve(Tunnel &t, const std::string &host, uint16_t port,
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

} // namespace tarnfly::tunnel
