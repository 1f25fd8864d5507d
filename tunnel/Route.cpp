#include "Route.h"

#include "Endpoints.h"
#include "Resolver.h"
#include "Server.h"

namespace tarnfly::tunnel {

std::optional<Decision> decideNow(Tunnel &t, const socks5::Address &target)
{
    Decision d;
    const Acl &acl = t.acl();
    if (const auto ip = literal(target)) {
        if (t.isSelf(*ip, target.port)) {
            d.route = Route::Self;
            return d;
        }
        const Acl::Route r = ip->is_v4() ? acl.routeAddress(ip->to_v4().to_bytes().data(), 4)
                                         : acl.routeAddress(ip->to_v6().to_bytes().data(), 16);
        d.route = r == Acl::Route::Block ? Route::Block : r == Acl::Route::Direct ? Route::Direct : Route::Proxy;
        if (d.route == Route::Direct)
            d.direct.emplace_back(*ip, target.port);
        return d;
    }
    bool decided = false;
    const Acl::Route r = acl.routeHost(target.domain, decided);
    if (decided && r == Acl::Route::Block) {
        d.route = Route::Block;
        return d;
    }
    if (r == Acl::Route::Proxy) {
        // Through the node by name: the name is never resolved on this machine.
        d.route = Route::Proxy;
        return d;
    }
    return std::nullopt;
}

asio::awaitable<Decision> decide(Tunnel &t, const socks5::Address &target, std::chrono::steady_clock::time_point deadline)
{
    if (auto now = decideNow(t, target))
        co_return std::move(*now);
    Decision d;
    const Acl &acl = t.acl();
    // Direct, by a bypass host rule or by the mode's default: the name is resolved here,
    // and its addresses still meet the address rules. A block rule wins over a bypass
    // rule and a proxy rule over a bypass rule, whether the bypass rule named the host or
    // its address.
    d.direct = co_await resolve(t, target.domain, target.port, deadline);
    if (d.direct.empty()) {
        d.route = Route::Unresolved;
        co_return d;
    }
    d.route = Route::Direct;
    for (const auto &ep : d.direct) {
        const auto a = ep.address();
        if (t.isSelf(a, ep.port())) {
            d.route = Route::Self;
            co_return d;
        }
        const bool onProxy = a.is_v4() ? acl.addressOnProxyList(a.to_v4().to_bytes().data(), 4)
                                       : acl.addressOnProxyList(a.to_v6().to_bytes().data(), 16);
        const Acl::Route ar = a.is_v4() ? acl.routeAddress(a.to_v4().to_bytes().data(), 4)
                                        : acl.routeAddress(a.to_v6().to_bytes().data(), 16);
        if (ar == Acl::Route::Block) {
            d.route = Route::Block;
            co_return d;
        }
        if (onProxy) {
            d.route = Route::Proxy;
            d.direct.clear();
            co_return d;
        }
    }
    co_return d;
}

} // namespace tarnfly::tunnel
