#pragma once

// The firewall table of whole-machine routing, written as nft's own text from values the
// helper has checked. One table of the project's own in the "inet" family, so bringing
// routing down is one "delete table" and nothing else on the machine is touched.
//
// While the tunnel is up:
//   - the tunnel's own sockets (its control group), loopback, the local networks and the
//     node go out as they are;
//   - DNS (UDP and TCP port 53, to any server, the local network's included) is redirected
//     to the tunnel's port on 127.0.0.1, where it is answered through the node;
//   - every other IPv4 TCP connection is redirected to the same port, where the tunnel
//     reads its original destination (SO_ORIGINAL_DST);
//   - anything else (other UDP, IPv6 beyond the local networks, ICMP) is refused with a
//     reject, so programs fall back at once instead of waiting, and nothing leaks.
// The kill switch (after the tunnel has gone): only loopback, the local networks and the
// node are let out; everything else is refused until routing is taken down.

#include <cstdint>
#include <optional>
#include <string>

namespace tarnfly::netd {

inline constexpr const char *kTable = "tarnfly";

struct Exemption {
    // The control group's path below the cgroup2 mount, as nft names it (relative to
    // /sys/fs/cgroup), and its depth.
    std::string path;
    int level = 0;
};

struct Plan {
    uint16_t port = 0;
    std::string node; // an IPv4 or IPv6 address in canonical text
    bool nodeV6 = false;
    Exemption tunnel;
};

// A canonical address, or none when `text` is not one (names are refused: the table must
// not depend on a look-up).
std::optional<std::string> canonicalAddress(const std::string &text, bool &v6);
// True when every character of a control-group path is one nft can take inside quotes.
bool safeCgroupPath(const std::string &path);

// "add table" + "delete table" + the table: applying it replaces any earlier version at once.
std::string routingRules(const Plan &plan);
std::string killSwitchRules(const std::string &node, bool nodeV6);
std::string deleteRules();

} // namespace tarnfly::netd
