#include "BindPolicy.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace tarnfly::tunnel {

namespace {

std::optional<asio::ip::address> addressOf(const sockaddr *sa)
{
    if (!sa)
        return std::nullopt;
    if (sa->sa_family == AF_INET) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, 4);
        return asio::ip::address(asio::ip::address_v4(b));
    }
    if (sa->sa_family == AF_INET6) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, 16);
        return asio::ip::address(asio::ip::address_v6(b));
    }
    return std::nullopt;
}

struct Found {
    std::string interfaceOfConfigured;
    std::optional<asio::ip::address> onInterface; // an address of the same family on `interface`
};

Found scan(const asio::ip::address &configured, const std::string &interface)
{
    Found f;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return f;
    for (const ifaddrs *i = list; i; i = i->ifa_next) {
        const auto a = addressOf(i->ifa_addr);
        if (!a || !(i->ifa_flags & IFF_UP))
            continue;
        if (*a == configured)
            f.interfaceOfConfigured = i->ifa_name;
        // A link-local IPv6 address needs a scope to be bound; it is no stand-in.
        if (!f.onInterface && interface == i->ifa_name && a->is_v4() == configured.is_v4()
            && !(a->is_v6() && a->to_v6().is_link_local()))
            f.onInterface = a;
    }
    ::freeifaddrs(list);
    return f;
}

// Whether a socket can be bound to the address now: also true for addresses no interface
// lists but a local route covers (all of 127.0.0.0/8 on the loopback).
bool bindable(const asio::ip::address &a)
{
    const int fd = ::socket(a.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_storage ss{};
    socklen_t length = 0;
    if (a.is_v4()) {
        auto *in = reinterpret_cast<sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        const auto b = a.to_v4().to_bytes();
        std::memcpy(&in->sin_addr, b.data(), 4);
        length = sizeof *in;
    } else {
        auto *in = reinterpret_cast<sockaddr_in6 *>(&ss);
        in->sin6_family = AF_INET6;
        const auto b = a.to_v6().to_bytes();
        std::memcpy(&in->sin6_addr, b.data(), 16);
        length = sizeof *in;
    }
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&ss), length) == 0;
    ::close(fd);
    return ok;
}

} // namespace

bool BindPolicy::start(std::string &error)
{
    if (!configured_)
        return true;
    if (!bindable(*configured_)) {
        error = "\"bind_ifaddress\" " + configured_->to_string() + " is not an address of this machine";
        return false;
    }
    // The interface it is on, when one lists it: the one to follow when it goes.
    interface_ = scan(*configured_, {}).interfaceOfConfigured;
    return true;
}

std::optional<asio::ip::address> BindPolicy::address(bool v4)
{
    if (!configured_ || configured_->is_v4() != v4)
        return std::nullopt;
    const std::lock_guard guard(lock_);
    // Unbound or following another address: now and then see whether the configured one
    // is back (at most once a second, so a burst of connections costs one look).
    if (current_ != configured_ && std::chrono::steady_clock::now() - lastLook_ >= std::chrono::seconds(1))
        look();
    return current_;
}

void BindPolicy::failed()
{
    const std::lock_guard guard(lock_);
    look();
}

void BindPolicy::look()
{
    lastLook_ = std::chrono::steady_clock::now();
    const auto before = current_;
    current_ = bindable(*configured_) ? configured_ : scan(*configured_, interface_).onInterface;
    if (current_ == before)
        return;
    if (current_ == configured_)
        std::printf("tarnfly-tunnel: bind_ifaddress %s is back; connections leave from it again\n",
                    configured_->to_string().c_str());
    else if (current_)
        std::printf("tarnfly-tunnel: bind_ifaddress %s is gone from %s; connections now leave from %s\n",
                    configured_->to_string().c_str(), interface_.c_str(), current_->to_string().c_str());
    else
        std::printf("tarnfly-tunnel: bind_ifaddress %s is gone and %s has no other address; connections now leave "
                    "unbound\n",
                    configured_->to_string().c_str(), interface_.empty() ? "its interface" : interface_.c_str());
    std::fflush(stdout);
}

} // namespace tarnfly::tunnel
