/*
 * Builds nft script text for one inet table named kTable; each script first replaces any existing
 * table within the same transaction. routingRules diverts DNS and IPv4 TCP to a local port and
 * lets out only the tunnel's group, replies, loopback, local ranges and the node. killSwitchRules
 * keeps the filter without the tunnel group or redirection. deleteRules only removes the table.
 */
#include "Ruleset.h"

#include <arpa/inet.h>

namespace tarnfly::netd {

namespace {

// Loopback, this-network, private, shared (CGNAT), link-local, multicast and broadcast.
constexpr const char *kLocal4 = "0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, "
                                "172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/4, 255.255.255.255";
// Loopback, unique local, link-local and multicast.
constexpr const char *kLocal6 = "::1, fc00::/7, fe80::/10, ff00::/8";

std::string head()
{
    // Creating the table first makes the delete succeed when there was none; both in one
    // transaction, so the machine never sees a moment without a table once there was one.
    return std::string("add table inet ") + kTable + "\ndelete table inet " + kTable + "\n";
}

std::string sets()
{
    return std::string("  set local4 { type ipv4_addr; flags interval; elements = { ") + kLocal4 + " } }\n" +
           "  set local6 { type ipv6_addr; flags interval; elements = { " + kLocal6 + " } }\n";
}

// The ip or ip6 prefix limits the match to that family within the inet table.
std::string nodeMatch(const std::string &node, bool v6) { return std::string(v6 ? "ip6" : "ip") + " daddr " + node; }

} // namespace

std::optional<std::string> canonicalAddress(const std::string &text, bool &v6)
{
    // Longer text is refused before parsing; buf has room for either an IPv4 or an IPv6 address.
    if (text.size() > 64)
        return std::nullopt;
    unsigned char buf[16];
    char out[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET, text.c_str(), buf) == 1) {
        v6 = false;
        // The round trip through binary form gives one spelling per address; for example,
        // 2001:DB8:0::1 comes back as 2001:db8::1.
        return std::string(::inet_ntop(AF_INET, buf, out, sizeof out));
    }
    if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
        v6 = true;
        return std::string(::inet_ntop(AF_INET6, buf, out, sizeof out));
    }
    return std::nullopt;
}

bool safeCgroupPath(const std::string &path)
{
    // The path goes between double quotes in the tunnel match, so only the characters below are
    // accepted, none of which can close the quoted string.
    if (path.empty() || path.size() > 1024 || path.front() == '/' || path.find("..") != std::string::npos)
        return false;
    for (const char c : path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                        c == '.' || c == '-' || c == '_' || c == '@' || c == ':';
        if (!ok)
            return false;
    }
    return true;
}

std::string routingRules(const Plan &p)
{
    const std::string port = std::to_string(p.port);
    // Matches sockets of processes in the tunnel's own group, so the tunnel's traffic is neither
    // redirected nor filtered by the later rules.
    const std::string tunnel = "socket cgroupv2 level " + std::to_string(p.tunnel.level) + " \"" + p.tunnel.path + "\"";
    const std::string node = nodeMatch(p.node, p.nodeV6);
    std::string r = head();
    r += std::string("table inet ") + kTable + " {\n" + sets();
    // Redirection: before the routing decision is final (the kernel routes again after it).
    r += "  chain divert {\n"
         "    type nat hook output priority -100; policy accept;\n"
         "    " + tunnel + " return\n"
         "    ip daddr 127.0.0.0/8 return\n"
         "    ip6 daddr ::1 return\n"
         "    meta nfproto ipv4 udp dport 53 redirect to :" + port + "\n"
         "    meta nfproto ipv4 tcp dport 53 redirect to :" + port + "\n"
         "    " + node + " return\n"
         "    ip daddr @local4 return\n"
         "    meta nfproto ipv4 meta l4proto tcp redirect to :" + port + "\n"
         "  }\n";
    // What may leave once redirection is done.
    r += "  chain outgoing {\n"
         "    type filter hook output priority 0; policy accept;\n"
         "    " + tunnel + " accept\n"
         "    ct direction reply accept\n"
         "    ip daddr 127.0.0.0/8 accept\n"
         "    ip6 daddr ::1 accept\n"
         "    udp dport 53 reject with icmpx admin-prohibited\n"
         "    tcp dport 53 reject with tcp reset\n"
         "    ip daddr @local4 accept\n"
         "    ip6 daddr @local6 accept\n"
         "    " + node + " accept\n"
         "    meta l4proto tcp reject with tcp reset\n"
         "    reject with icmpx admin-prohibited\n"
         "  }\n"
         "}\n";
    // Redirected packets carry a loopback destination by the time outgoing sees them and are
    // accepted there; port 53 traffic left unredirected, such as IPv6, is rejected.
    return r;
}

std::string killSwitchRules(const std::string &node, bool nodeV6)
{
    std::string r = head();
    r += std::string("table inet ") + kTable + " {\n" + sets();
    // Only replies, loopback, local ranges and the node may leave; DNS is refused even to local
    // resolvers, because its reject comes before the @local4 accept.
    r += "  chain kill_switch {\n"
         "    type filter hook output priority 0; policy accept;\n"
         "    ct direction reply accept\n"
         "    ip daddr 127.0.0.0/8 accept\n"
         "    ip6 daddr ::1 accept\n"
         "    udp dport 53 reject with icmpx admin-prohibited\n"
         "    tcp dport 53 reject with tcp reset\n"
         "    ip daddr @local4 accept\n"
         "    ip6 daddr @local6 accept\n"
         "    " + nodeMatch(node, nodeV6) + " accept\n"
         "    meta l4proto tcp reject with tcp reset\n"
         "    reject with icmpx admin-prohibited\n"
         "  }\n"
         "}\n";
    return r;
}

// Adding and then deleting the table leaves none, whether or not one existed.
std::string deleteRules() { return head(); }

} // namespace tarnfly::netd
