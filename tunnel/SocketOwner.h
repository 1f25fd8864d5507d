#pragma once

// Which program holds a local socket, as the kernel shows it in /proc: used to tell the
// client that opened a UDP association from any other program on the machine when the
// client did not say where its datagrams would come from (0.0.0.0:0).

#include <array>
#include <cstdint>

namespace tarnfly::tunnel {

struct LocalEndpoint {
    bool v4 = true;
    std::array<uint8_t, 16> address{}; // 4 bytes used for IPv4
    uint16_t port = 0;
};

// True when one process holds both the client's end of the TCP connection `client` ->
// `server` and the UDP socket that sends from `udpSender`. False when either cannot be
// found or seen (another user's process, a hidden /proc).
bool sameProgramHolds(const LocalEndpoint &client, const LocalEndpoint &server, const LocalEndpoint &udpSender);

} // namespace tarnfly::tunnel
