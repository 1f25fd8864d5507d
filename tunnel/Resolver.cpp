#include "Resolver.h"

#include "Server.h"
#include "Session.h"

namespace tarnfly::tunnel {

using asio::ip::tcp;

asio::awaitable<std::vector<tcp::endpoint>> resolve(Tunnel &t, const std::string &host, uint16_t port)
{
    std::vector<tcp::endpoint> out;
    asio::error_code ec;
    const auto a = asio::ip::make_address(host, ec);
    if (!ec) {
        out.emplace_back(a, port);
        co_return out;
    }
    tcp::resolver resolver(t.io());
    const auto results = co_await resolver.async_resolve(host, std::to_string(port), withError(ec));
    if (!ec)
        for (const auto &r : results)
            out.push_back(r.endpoint());
    co_return out;
}

} // namespace tarnfly::tunnel
