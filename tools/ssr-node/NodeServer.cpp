/*
 * Runs a ShadowsocksR node: listen binds a TCP listener and a UDP socket on one port plus an
 * eventfd that stop writes to wake both loops. run accepts connections, handing each to a detached
 * thread in serveConnection, while one extra thread runs serveDatagrams. A connection decrypts
 * client bytes through a CipherStream, gathers the address header, connects to that target and
 * relays both ways, sealing the target's bytes back. Datagrams are kept per client address, each
 * with its own codec and outbound socket. listen must succeed before run.
 */
#include "NodeServer.h"

#include "Socks5.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace ssrnode {

using namespace tarnfly::tunnel;

namespace {

// At most this many bytes are read per recv, on either side of a connection.
constexpr size_t kRead = 32 * 1024;
// The target's address header must come within the first this many payload bytes.
constexpr size_t kMaxHead = 64 * 1024;
// Beyond this many UDP peers, datagrams from new addresses are dropped.
constexpr size_t kMaxPeers = 256;

// Loops because send may take fewer bytes than asked; MSG_NOSIGNAL makes a closed peer give an
// error instead of SIGPIPE, and a send that hits SO_SNDTIMEO also returns false.
bool sendAll(int fd, const uint8_t *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// A numeric address, or a name looked up here; the first address that answers in time.
int connectTarget(const socks5::Address &target, int timeoutSeconds)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Only domain names go to the resolver; IP targets use AI_NUMERICHOST and are just parsed.
    hints.ai_flags = target.type == socks5::AddressType::Domain ? 0 : AI_NUMERICHOST;
    addrinfo *list = nullptr;
    const std::string port = std::to_string(target.port);
    if (::getaddrinfo(target.host().c_str(), port.c_str(), &hints, &list) != 0)
        return -1;
    int fd = -1;
    // Tries each resolved address in turn until one connects; the nonblocking socket lets poll
    // bound the connect, e.g. timeout 10 waits at most 10000 ms per address.
    for (addrinfo *a = list; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        // EINPROGRESS means the connect is under way; any other error moves on to the next
        // address.
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            fd = -1;
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        // Writable within the time means the connect finished; SO_ERROR then tells whether it
        // succeeded.
        if (::poll(&p, 1, timeoutSeconds * 1000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0
            || error != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(list);
    if (fd >= 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Blocking from here on, with the idle time as the bound of every send.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

// A send blocked longer than `seconds` fails, so a peer that stops reading ends the relay instead
// of holding its thread.
void setSendTimeout(int fd, int seconds)
{
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace

NodeServer::NodeServer(NodeSetup setup, Options options) : setup_(std::move(setup)), options_(std::move(options)) {}

NodeServer::~NodeServer()
{
    // -1 marks a socket never created, so only opened ones are closed, even after a failed listen.
    for (int fd : {tcp_, udp_, wake_})
        if (fd >= 0)
            ::close(fd);
}

bool NodeServer::listen(std::string &error)
{
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    // Only numeric IPv4 or IPv6 literals are accepted; a host name gives "not an address".
    if (::inet_pton(AF_INET, options_.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(options_.port);
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, options_.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(options_.port);
        len = sizeof *v6;
    } else {
        error = "not an address: " + options_.address;
        return false;
    }
    tcp_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a restarted node bind a port still in TIME_WAIT.
    int one = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (tcp_ < 0 || ::bind(tcp_, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(tcp_, 256) != 0) {
        error = "cannot listen on " + options_.address + ":" + std::to_string(options_.port) + ": " + std::strerror(errno);
        return false;
    }
    ::getsockname(tcp_, reinterpret_cast<sockaddr *>(&ss), &len);
    // With port 0 the system picks the TCP port; ss now holds it and UDP binds the same address,
    // so both share one port, e.g. TCP 41234 means UDP 41234.
    port_ = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    udp_ = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp_ < 0 || ::bind(udp_, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        error = "cannot bind UDP on " + options_.address + ":" + std::to_string(port_) + ": " + std::strerror(errno);
        return false;
    }
    // listen returns true only once the eventfd exists, since both loops poll it to learn of stop.
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    return wake_ >= 0;
}

// Only an atomic store and a write, so a signal handler may call it; nothing reads the eventfd
// back, so it stays readable and wakes both loops.
void NodeServer::stop()
{
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
}

// The datagram thread is joined before returning; connection threads are detached and not waited
// for.
void NodeServer::run()
{
    std::thread datagrams([this] { serveDatagrams(); });
    while (!stopping_) {
        pollfd p[2] = {{tcp_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // EINTR, from a signal, loops back to check stopping_.
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            break;
        if (stopping_)
            break;
        if (!(p[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Over the limit a connection is accepted and closed at once, e.g. with 512 being served
        // the 513th is closed.
        if (connections_ >= options_.maxConnections) {
            ::close(fd);
            continue;
        }
        ++connections_;
        // The thread owns fd: it closes it after serving and then lowers the count that bounds
        // later accepts.
        std::thread([this, fd] {
            serveConnection(fd);
            ::close(fd);
            --connections_;
        }).detach();
    }
    datagrams.join();
}

// Relays one client connection until both sides have finished, or on stop, idle time or any error;
// end of input is passed on by half-closing with shutdown.
void NodeServer::serveConnection(int client)
{
    CipherStream stream(setup_, Role::Server);
    if (!stream.start())
        return;
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setSendTimeout(client, options_.idleSeconds);
    std::vector<uint8_t> buffer(kRead);
    Bytes head;
    int target = -1;
    bool clientDone = false, targetDone = false;
    // The header must arrive within connectSeconds of the start, counted once here rather than per
    // read.
    const auto headDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(options_.connectSeconds);
    // Sends whatever the stream has queued for the client while opening; true when nothing is
    // queued or all of it was sent.
    auto flushReply = [&] {
        if (!stream.hasReply())
            return true;
        const Bytes reply = stream.takeReply();
        return sendAll(client, reply.data(), reply.size());
    };
    while (!stopping_ && !(clientDone && targetDone)) {
        // A negative fd makes poll ignore that entry, so a finished side or a missing target is
        // not watched.
        pollfd p[2] = {{clientDone ? -1 : client, POLLIN, 0}, {target < 0 || targetDone ? -1 : target, POLLIN, 0}};
        int wait = options_.idleSeconds * 1000;
        // Before a target exists the wait is what remains of the header time, e.g. connectSeconds
        // 10 with 3.2 s gone gives 6800 ms.
        if (target < 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(headDeadline
                                                                                     - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            wait = int(left.count());
        }
        const int ready = ::poll(p, 2, wait);
        if (ready <= 0)
            break; // idle, or the header did not come in time
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
            // End of input before any target ends the connection; afterwards the target only loses
            // its write side, so its replies still flow back.
            if (n <= 0) {
                if (target < 0)
                    break;
                clientDone = true;
                ::shutdown(target, SHUT_WR);
            } else {
                uint8_t *data = buffer.data();
                size_t length = size_t(n);
                // open decrypts in place and may change data and length; Failed means the bytes do
                // not fit this node's setup.
                const auto opened = stream.open(data, length);
                if (opened == CipherStream::Opened::Failed) {
                    std::fprintf(stderr, "tarnfly-ssr-node: refused a connection (not this node's key, protocol or obfs)\n");
                    break;
                }
                if (!flushReply())
                    break;
                if (opened == CipherStream::Opened::Ready && length > 0) {
                    if (target >= 0) {
                        if (!sendAll(target, data, length))
                            break;
                    } else {
                        head.insert(head.end(), data, data + length);
                        const auto parsed = socks5::parseAddress(head.data(), head.size());
                        // A Bad parse, or a head grown past kMaxHead, ends the connection; an
                        // incomplete header just waits for more.
                        if (parsed.status == socks5::Parse::Bad || head.size() > kMaxHead)
                            break;
                        if (parsed.status == socks5::Parse::Ok) {
                            std::printf("tarnfly-ssr-node: connect to %s:%u\n", parsed.address.host().c_str(),
                                        unsigned(parsed.address.port));
                            std::fflush(stdout);
                            target = connectTarget(parsed.address, options_.connectSeconds);
                            if (target < 0)
                                break;
                            setSendTimeout(target, options_.idleSeconds);
                            // Bytes after the header in the same head are the first payload, e.g.
                            // 30 bytes with consumed 7 sends 23 at once.
                            if (head.size() > parsed.consumed
                                && !sendAll(target, head.data() + parsed.consumed, head.size() - parsed.consumed))
                                break;
                            head.clear();
                        }
                    }
                }
            }
        }
        if (target >= 0 && !targetDone && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::recv(target, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                targetDone = true;
                ::shutdown(client, SHUT_WR);
            } else {
                uint8_t *data = buffer.data();
                size_t length = size_t(n);
                // seal works in place and may change length before the bytes go back to the
                // client.
                if (!stream.seal(data, length) || !sendAll(client, data, length))
                    break;
            }
        }
    }
    // Only the target is closed here; the client socket is closed by the thread started in run.
    if (target >= 0)
        ::close(target);
}

// One thread serves all UDP, waking at least once a second so quiet peers are dropped even without
// traffic.
void NodeServer::serveDatagrams()
{
    struct Peer {
        sockaddr_storage from{};
        socklen_t fromLength = 0;
        int fd = -1;
        std::unique_ptr<DatagramCodec> codec;
        std::chrono::steady_clock::time_point last;
    };
    std::map<std::string, Peer> peers;
    std::vector<uint8_t> buffer(65536 + 1024);
    // The raw sockaddr bytes, as long as recvfrom reported, form the key, so address and port
    // together tell peers apart.
    auto keyOf = [](const sockaddr_storage &a, socklen_t l) { return std::string(reinterpret_cast<const char *>(&a), l); };
    while (!stopping_) {
        // p[0] is udp_, p[1] wake_, and p[2 + i] belongs to order[i]; both are rebuilt each pass
        // because peers change.
        std::vector<pollfd> p = {{udp_, POLLIN, 0}, {wake_, POLLIN, 0}};
        std::vector<Peer *> order;
        for (auto &[key, peer] : peers) {
            p.push_back({peer.fd, POLLIN, 0});
            order.push_back(&peer);
        }
        if (::poll(p.data(), p.size(), 1000) < 0 && errno != EINTR)
            break;
        if (stopping_)
            break;
        if (p[0].revents & POLLIN) {
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(udp_, buffer.data(), 65536, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
            const std::string key = keyOf(from, fromLength);
            auto it = peers.find(key);
            // A new address gets an entry only for a nonempty datagram while fewer than kMaxPeers
            // are held.
            if (n > 0 && it == peers.end() && peers.size() < kMaxPeers) {
                Peer peer;
                peer.from = from;
                peer.fromLength = fromLength;
                // One IPv6 socket with IPV6_V6ONLY off reaches IPv6 targets and IPv4 ones as
                // v4-mapped addresses.
                peer.fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                const int zero = 0;
                ::setsockopt(peer.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
                peer.codec = std::make_unique<DatagramCodec>(setup_, Role::Server);
                peer.last = std::chrono::steady_clock::now();
                it = peers.emplace(key, std::move(peer)).first;
            }
            uint8_t *plain = nullptr;
            size_t plainLength = 0;
            if (n > 0 && it != peers.end() && it->second.codec->open(buffer.data(), size_t(n), plain, plainLength)) {
                const auto parsed = socks5::parseAddress(plain, plainLength);
                addrinfo hints{};
                hints.ai_socktype = SOCK_DGRAM;
                hints.ai_family = AF_INET6;
                // AF_INET6 with AI_V4MAPPED and AI_ALL returns IPv4 results as v4-mapped addresses
                // this socket can send to; only the first result is used.
                hints.ai_flags = AI_V4MAPPED | AI_ALL | (parsed.address.type == socks5::AddressType::Domain ? 0 : AI_NUMERICHOST);
                addrinfo *list = nullptr;
                const std::string port = std::to_string(parsed.address.port);
                if (parsed.status == socks5::Parse::Ok
                    && ::getaddrinfo(parsed.address.host().c_str(), port.c_str(), &hints, &list) == 0 && list) {
                    ::sendto(it->second.fd, plain + parsed.consumed, plainLength - parsed.consumed, 0, list->ai_addr,
                             list->ai_addrlen);
                    // Only a datagram that was opened, parsed and resolved refreshes the peer's
                    // time; others are dropped.
                    it->second.last = std::chrono::steady_clock::now();
                }
                if (list)
                    ::freeaddrinfo(list);
            }
        }
        for (size_t i = 0; i < order.size(); ++i) {
            if (!(p[2 + i].revents & POLLIN))
                continue;
            Peer &peer = *order[i];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            uint8_t *payload = buffer.data() + 512;
            const ssize_t n = ::recvfrom(peer.fd, payload, 65536 - 512, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
            if (n < 0)
                continue;
            // The sender's address header in front (an IPv4 sender as IPv4).
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&from);
            socks5::Address source;
            source.port = ntohs(v6->sin6_port);
            // A v4-mapped address keeps the IPv4 address in its last 4 bytes, which become an IPv4
            // header for the client.
            if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
                source.type = socks5::AddressType::IPv4;
                std::memcpy(source.ip.data(), v6->sin6_addr.s6_addr + 12, 4);
            } else {
                source.type = socks5::AddressType::IPv6;
                std::memcpy(source.ip.data(), v6->sin6_addr.s6_addr, 16);
            }
            uint8_t header[socks5::kMaxAddressLength];
            const size_t headerLength = socks5::writeAddress(source, header);
            Bytes plain(header, header + headerLength);
            plain.insert(plain.end(), payload, payload + n);
            std::vector<uint8_t> out(plain.size() + 1024);
            // out leaves 1024 bytes beyond the plaintext for what sealing adds; a result of 0
            // sends nothing.
            const size_t sealed = peer.codec->seal(plain.data(), plain.size(), out.data(), out.size());
            if (sealed > 0)
                ::sendto(udp_, out.data(), sealed, 0, reinterpret_cast<const sockaddr *>(&peer.from), peer.fromLength);
            peer.last = std::chrono::steady_clock::now();
        }
        // Peers quiet for a while are let go, so the table stays small.
        const auto now = std::chrono::steady_clock::now();
        // With idleSeconds 60, a peer with no traffic for over 60 s loses its socket and entry; a
        // later datagram from it starts a new codec.
        for (auto it = peers.begin(); it != peers.end();) {
            if (now - it->second.last > std::chrono::seconds(options_.idleSeconds)) {
                ::close(it->second.fd);
                it = peers.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Leftover peer sockets are closed here; udp_ and wake_ are closed by the destructor.
    for (auto &[key, peer] : peers)
        ::close(peer.fd);
}

} // namespace ssrnode
