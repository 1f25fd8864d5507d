/*
 * Resolves host names without blocking the event loop. Each call to lookup adds a waiter under the
 * name in pending_, and only a name's first waiter puts it in the shared line for a worker thread.
 * Workers are started on demand, up to kThreads; each runs getaddrinfo outside the mutex and posts
 * the answer back to the loop. There, finished hands the answer to every waiter of that name and
 * cancels their timers. The detached threads hold Shared and alive_ through shared pointers, and
 * an answer is delivered only while *alive is still true.
 */
#include "Resolver.h"

#include "Server.h"
#include "Session.h"

#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace tarnfly::tunnel {

using asio::ip::tcp;

struct Resolver::Waiter {
    // The timer starts at the far future, so it fires only when cancelled, until lookup sets the
    // caller's deadline.
    explicit Waiter(asio::io_context &io) : done(io) { done.expires_at(asio::steady_timer::time_point::max()); }
    asio::steady_timer done; // cancelled when the answer is in
    std::vector<asio::ip::address> addresses;
    // Lets lookup skip waiting when finished ran before it, as in the full-line case, where the
    // cancel came before any async_wait.
    bool answered = false;
};

struct Resolver::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> names;
    // idle counts workers blocked on wake; a new thread is started only when none is idle.
    size_t threads = 0, idle = 0;
    bool stopping = false;
};

namespace {

std::vector<asio::ip::address> systemLookup(const std::string &host)
{
    std::vector<asio::ip::address> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_ADDRCONFIG leaves out families this machine has no address for; SOCK_STREAM keeps to one
    // entry per address rather than one per socket type.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *list = nullptr;
    // Any failure, an unknown name included, gives an empty list, which callers take as
    // unresolved.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
        return out;
    for (const addrinfo *i = list; i; i = i->ai_next) {
        if (i->ai_family == AF_INET) {
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in *>(i->ai_addr)->sin_addr, 4);
            out.emplace_back(asio::ip::address_v4(b));
        } else if (i->ai_family == AF_INET6) {
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6 *>(i->ai_addr)->sin6_addr, 16);
            out.emplace_back(asio::ip::address_v6(b));
        }
    }
    ::freeaddrinfo(list);
    return out;
}

} // namespace

Resolver::Resolver(asio::io_context &io) : io_(io), shared_(std::make_shared<Shared>()), alive_(std::make_shared<bool>(true)) {}

// Answers already posted are dropped by clearing alive_. stopping is set under the mutex that a
// worker holds when it checks the flag after its look-up, so no worker posts after this.
Resolver::~Resolver()
{
    *alive_ = false;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_all();
    // The threads are detached: one stuck in the system resolver ends with the process.
}

void Resolver::finished(const std::string &host, std::vector<asio::ip::address> addresses)
{
    const auto it = pending_.find(host);
    if (it == pending_.end())
        return;
    // Waiters whose deadline already passed are still in the list and receive a copy too, which
    // nobody reads.
    for (const auto &w : it->second) {
        w->addresses = addresses;
        w->answered = true;
        w->done.cancel();
    }
    pending_.erase(it);
}

asio::awaitable<std::vector<tcp::endpoint>> Resolver::lookup(const std::string &host, uint16_t port,
                                                             std::chrono::steady_clock::time_point deadline)
{
    auto waiter = std::make_shared<Waiter>(io_);
    waiter->done.expires_at(deadline);
    // operator[] creates the entry, so a size of one means no look-up for this name is under way.
    auto &waiting = pending_[host];
    waiting.push_back(waiter);
    if (waiting.size() == 1) {
        // The first to ask for this name starts its look-up.
        std::unique_lock<std::mutex> lock(shared_->mutex);
        // A full line answers every waiter of this name at once with nothing and leaves the name
        // unqueued, so the next asker tries again.
        if (shared_->names.size() >= kQueue) {
            lock.unlock();
            finished(host, {});
        } else {
            shared_->names.push_back(host);
            // At kThreads with none idle, the name simply waits in line: a worker returning from a
            // look-up checks the predicate before sleeping, so it finds the name.
            if (shared_->idle == 0 && shared_->threads < kThreads) {
                ++shared_->threads;
                std::thread([shared = shared_, alive = alive_, &io = io_, this] {
                    std::unique_lock<std::mutex> lock(shared->mutex);
                    for (;;) {
                        ++shared->idle;
                        shared->wake.wait(lock, [&] { return shared->stopping || !shared->names.empty(); });
                        --shared->idle;
                        if (shared->stopping)
                            return;
                        std::string name = std::move(shared->names.front());
                        shared->names.pop_front();
                        lock.unlock();
                        auto addresses = systemLookup(name);
                        lock.lock();
                        // A resolver that is gone (and perhaps its event loop) is told
                        // nothing: it set `stopping` under this lock before it went.
                        if (shared->stopping)
                            return;
                        asio::post(io, [this, alive, name = std::move(name), addresses = std::move(addresses)]() mutable {
                            if (*alive)
                                finished(name, std::move(addresses));
                        });
                    }
                }).detach();
            } else {
                shared_->wake.notify_one();
            }
        }
    }
    asio::error_code ec;
    // A deadline expiry ends the wait with answered still false and addresses empty; a cancel from
    // finished ends it with operation_aborted. Both are ignored.
    if (!waiter->answered)
        co_await waiter->done.async_wait(withError(ec));
    std::vector<tcp::endpoint> out;
    for (const auto &a : waiter->addresses)
        out.emplace_back(a, port);
    co_return out;
}

asio::awaitable<std::vector<tcp::endpoint>> resolve(Tunnel &t, const std::string &host, uint16_t port,
                                                     std::chrono::steady_clock::time_point deadline)
{
    std::vector<tcp::endpoint> out;
    asio::error_code ec;
    // An IPv4 or IPv6 literal needs no worker thread and no deadline.
    const auto a = asio::ip::make_address(host, ec);
    if (!ec) {
        out.emplace_back(a, port);
        co_return out;
    }
    co_return co_await t.resolver().lookup(host, port, deadline);
}

} // namespace tarnfly::tunnel
