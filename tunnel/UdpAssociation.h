#pragma once

// SOCKS5 UDP ASSOCIATE: a local UDP socket for the client, datagrams to the node (each
// sealed with an IV of its own) or directly to bypassed targets, and the replies back
// with their SOCKS5 header.

#include "Socks5.h"

#include <asio.hpp>

#include <memory>

namespace tarnfly::tunnel {

struct Session;

// Answers the request and serves the association until its control connection ends.
asio::awaitable<void> udpAssociate(std::shared_ptr<Session> s, const socks5::Address &requested);

} // namespace tarnfly::tunnel
