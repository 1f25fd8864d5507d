#pragma once

// Conversions between the SOCKS5 address part and Asio's addresses, shared by the fronts,
// the route decision and the UDP association.

#include "Socks5.h"

#include <asio/ip/address.hpp>

#include <optional>

namespace tarnfly::tunnel {

socks5::Address addressOf(const asio::ip::address &a, uint16_t port);
// The address a target names as a literal (IPv4, IPv6, or a name that is an address
// text); none for a true name.
std::optional<asio::ip::address> literal(const socks5::Address &a);

} // namespace tarnfly::tunnel
