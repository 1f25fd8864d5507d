/*
 * Finds the inodes of the client's TCP connection and of the UDP sender's socket in the kernel's
 * /proc/net tables, then walks each numbered /proc/<pid>/fd directory reading descriptor links
 * until one process is seen to hold both. Each table row's hex address:port text is parsed into a
 * LocalEndpoint. Matching accepts an IPv4 address against its IPv4-mapped IPv6 form, so a
 * dual-stack socket listed in tcp6 or udp6 is still found. Both table reads and the descriptor
 * walk stop after a fixed count, so a very busy machine can yield false.
 */
#include "SocketOwner.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnfly::tunnel {

namespace {

// The kernel prints an address as 32-bit words in the machine's order, in hex.
bool parseHexEndpoint(const std::string &text, bool v4, LocalEndpoint &out)
{
    // An IPv4 field has 8 hex digits before the colon and an IPv6 field has 32; a colon anywhere
    // else, or none at all, rejects the field.
    const size_t colon = text.find(':');
    const size_t digits = v4 ? 8 : 32;
    if (colon != digits)
        return false;
    out.v4 = v4;
    out.address.fill(0);
    for (size_t word = 0; word < digits / 8; ++word) {
        // Each 8-digit group is one 32-bit word in host order, so copying its bytes as they lie in
        // memory restores network order: on a little-endian machine 0100007F becomes bytes 7F 00
        // 00 01, which is 127.0.0.1.
        const uint32_t w = uint32_t(std::strtoul(text.substr(word * 8, 8).c_str(), nullptr, 16));
        std::memcpy(out.address.data() + word * 4, &w, 4);
    }
    // Unlike the address, the port is plain hex: 1F90 is 8080.
    out.port = uint16_t(std::strtoul(text.c_str() + colon + 1, nullptr, 16));
    return true;
}

bool unspecified(const LocalEndpoint &e)
{
    for (size_t i = 0; i < (e.v4 ? 4u : 16u); ++i)
        if (e.address[i] != 0)
            return false;
    return true;
}

// The same address, an IPv4 one also in its mapped IPv6 form.
bool sameAddress(const LocalEndpoint &a, const LocalEndpoint &b)
{
    if (a.v4 == b.v4)
        return std::memcmp(a.address.data(), b.address.data(), a.v4 ? 4 : 16) == 0;
    // Mixed families match only when the IPv6 side is ::ffff: followed by the IPv4 side's four
    // bytes.
    const LocalEndpoint &six = a.v4 ? b : a;
    const LocalEndpoint &four = a.v4 ? a : b;
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(six.address.data(), mapped, 12) == 0 && std::memcmp(six.address.data() + 12, four.address.data(), 4) == 0;
}

// The inode of the first socket in a /proc/net table that `matches` (local, remote).
template <typename Match>
unsigned long findInode(const char *table, bool v4, Match matches)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the header
    // The row limit bounds the time spent on a huge table. A row that does not parse is skipped;
    // it does not end the scan.
    for (int lines = 0; lines < 200000 && std::getline(in, line); ++lines) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The inode is the tenth whitespace-separated field; the nine fields before it are read
        // only to step over them.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        LocalEndpoint l, r;
        if (parseHexEndpoint(local, v4, l) && parseHexEndpoint(remote, v4, r) && matches(l, r))
            return inode;
    }
    // 0 means no row matched, and callers treat it as no such socket.
    return 0;
}

unsigned long tcpInode(const LocalEndpoint &client, const LocalEndpoint &server)
{
    auto match = [&](const LocalEndpoint &l, const LocalEndpoint &r) {
        return l.port == client.port && r.port == server.port && sameAddress(l, client) && sameAddress(r, server);
    };
    // The IPv4 table is searched first, then IPv6.
    if (const unsigned long i = findInode("/proc/net/tcp", true, match))
        return i;
    return findInode("/proc/net/tcp6", false, match);
}

unsigned long udpInode(const LocalEndpoint &sender)
{
    // The remote end of a UDP socket is ignored, so only the local end counts: the same port, and
    // either the sender's address or a wildcard bind.
    auto match = [&](const LocalEndpoint &l, const LocalEndpoint &) {
        return l.port == sender.port && (unspecified(l) || sameAddress(l, sender));
    };
    if (const unsigned long i = findInode("/proc/net/udp", true, match))
        return i;
    return findInode("/proc/net/udp6", false, match);
}

} // namespace

bool sameProgramHolds(const LocalEndpoint &client, const LocalEndpoint &server, const LocalEndpoint &udpSender)
{
    const unsigned long tcp = tcpInode(client, server);
    const unsigned long udp = udpInode(udpSender);
    // If either socket cannot be found, the answer cannot be known, and it is reported as false.
    if (tcp == 0 || udp == 0)
        return false;
    // readlink on a descriptor that refers to a socket gives socket:[inode].
    const std::string tcpLink = "socket:[" + std::to_string(tcp) + "]";
    const std::string udpLink = "socket:[" + std::to_string(udp) + "]";
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool found = false;
    size_t looked = 0; // bounded: a machine with very many descriptors is not scanned whole
    while (!found && looked < 500000) {
        const dirent *p = ::readdir(proc);
        if (!p)
            break;
        if (p->d_name[0] < '1' || p->d_name[0] > '9')
            continue;
        const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR *fds = ::opendir(fdDir.c_str());
        if (!fds)
            continue; // another user's process, or gone
        bool hasTcp = false, hasUdp = false;
        while (const dirent *f = ::readdir(fds)) {
            // The budget counts descriptors across all processes, not per process.
            if (++looked >= 500000)
                break;
            char target[64];
            const std::string path = fdDir + "/" + f->d_name;
            // readlink writes no terminator, so one byte is kept free for the one added below. A
            // longer link is cut short and simply fails to match.
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = 0;
            hasTcp = hasTcp || tcpLink == target;
            hasUdp = hasUdp || udpLink == target;
        }
        ::closedir(fds);
        // Both sockets must be in the same process's descriptor table.
        found = hasTcp && hasUdp;
    }
    ::closedir(proc);
    return found;
}

} // namespace tarnfly::tunnel
