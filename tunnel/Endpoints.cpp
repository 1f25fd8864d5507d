/*
 * Converts between Asio addresses and the SOCKS5 address form, copying the raw bytes in network
 * order in both directions.
 */
#include "Endpoints.h"

#include <cstring>

namespace tarnfly::tunnel {

// IPv4 fills the first 4 bytes of `ip`; IPv6 fills 16.
socks5::Address addressOf(const asio::ip::address &a, uint16_t port)
{
    socks5::Address out;
    out.port = port;
    if (a.is_v4()) {
        out.type = socks5::AddressType::IPv4;
        const auto b = a.to_v4().to_bytes();
        std::memcpy(out.ip.data(), b.data(), 4);
    } else {
        out.type = socks5::AddressType::IPv6;
        const auto b = a.to_v6().to_bytes();
        std::memcpy(out.ip.data(), b.data(), 16);
    }
    return out;
}

std::optional<asio::ip::address> literal(const socks5::Address &a)
{
    if (a.type == socks5::AddressType::IPv4) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), a.ip.data(), 4);
        return asio::ip::address(asio::ip::address_v4(b));
    }
    if (a.type == socks5::AddressType::IPv6) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), a.ip.data(), 16);
        return asio::ip::address(asio::ip::address_v6(b));
    }
    // Some clients send an address literal as a name; it is an address all the same.
    asio::error_code ec;
    const auto parsed = asio::ip::make_address(a.domain, ec);
    if (ec)
        return std::nullopt;
    return parsed;
}

} // namespace tarnfly::tunnel
