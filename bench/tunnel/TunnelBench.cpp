// bench_tunnel: tarnfly-tunnel beside Debian's ss-local, the same ss-server behind both,
// on loopback, in one run.
//   * throughput: 200 MB downloaded through each proxy (best of three), per cipher, and
//     the same download without a proxy; through ours both by SOCKS5 and by HTTP CONNECT;
//   * connection set-up: connect, SOCKS5 (or HTTP) CONNECT through the node, one byte
//     echoed (median);
//   * memory: resident size added by 1,000 idle connections through the node;
//   * the rule-file decision with a 50,000-line rule file;
//   * ShadowsocksR rows: the tunnel in front of tarnfly-ssr-node with a protocol and obfs,
//     against origin x plain through the same node, interleaved in one run
//     ("bench_tunnel ssr [MB]" runs these alone).
// bench_tunnel load [MB [ss-servers [rounds [connections]]]]: both proxies in front of several
// ss-servers sharing one port, so the node is not the cap: one stream, 64 streams, set-up,
// CPU seconds per GB, UDP datagrams per CPU second, and connections held at once.
#include "Acl.h"
#include "Cipher.h"
#include "Transform.h"
#include "TunnelHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace tunneltest;
using Clock = std::chrono::steady_clock;

namespace {

// Sends as many bytes as the client asks for (an 8-byte count), then closes.
class Source {
public:
    Source()
    {
        fd_ = tcpListener(64, &port_);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                std::thread([c] {
                    static const std::vector<char> block(1 << 20, 'x');
                    uint64_t want = 0;
                    if (recvAll(c, &want, sizeof want)) {
                        while (want > 0) {
                            const size_t n = std::min<uint64_t>(want, block.size());
                            if (!sendAll(c, block.data(), n))
                                break;
                            want -= n;
                        }
                    }
                    ::close(c);
                }).detach();
            }
        });
    }
    ~Source()
    {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

enum class Ask { Socks5, HttpConnect };

// Asks the proxy for the target by SOCKS5 or by HTTP CONNECT; false when refused.
bool ask(int fd, Ask how, uint16_t target)
{
    if (how == Ask::Socks5)
        return socksConnect(fd, 1, "127.0.0.1", target) == 0;
    const std::string request = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
    return sendAll(fd, request.data(), request.size())
        && recvHttpHead(fd).rfind("HTTP/1.1 200 ", 0) == 0;
}

// MB/s of one download of `bytes`; through the proxy at `proxy` unless it is 0.
double download(uint16_t proxy, uint16_t source, uint64_t bytes, Ask how = Ask::Socks5)
{
    const auto start = Clock::now();
    const int fd = connectTcp("127.0.0.1", proxy ? proxy : source);
    if (fd < 0 || (proxy && !ask(fd, how, source)))
        return 0;
    sendAll(fd, &bytes, sizeof bytes);
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    for (;;) {
        const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0)
            break;
        got += uint64_t(r);
    }
    ::close(fd);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return got == bytes ? double(bytes) / 1e6 / s : 0;
}

double medianSetupUs(uint16_t proxy, uint16_t echo, int runs, Ask how = Ask::Socks5)
{
    std::vector<double> us;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const int fd = connectTcp("127.0.0.1", proxy);
        char b = 'x';
        if (fd < 0 || !ask(fd, how, echo) || !sendAll(fd, &b, 1) || !recvAll(fd, &b, 1))
            return 0;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        ::close(fd);
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

long rssKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Resident kB added per idle connection, over 1,000 connections.
double idleKbPerConnection(pid_t pid, uint16_t proxy, uint16_t echo)
{
    const long before = rssKb(pid);
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
        const int fd = connectTcp("127.0.0.1", proxy);
        char b = 'x';
        if (fd < 0 || socksConnect(fd, 1, "127.0.0.1", echo) != 0 || !sendAll(fd, &b, 1) || !recvAll(fd, &b, 1))
            break;
        fds.push_back(fd);
    }
    const long after = rssKb(pid);
    const size_t n = fds.size();
    for (const int fd : fds)
        ::close(fd);
    return n == 1000 ? double(after - before) / 1000.0 : -1;
}

bool waitListening(uint16_t port)
{
    for (int i = 0; i < 500; ++i) {
        const int fd = connectTcp("127.0.0.1", port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        ::usleep(10000);
    }
    return false;
}

void aclBench(int argc, char **argv)
{
    std::string text = "[proxy_all]\n[bypass_list]\n";
    for (int i = 0; i < 25000; ++i)
        text += std::to_string(1 + i % 223) + "." + std::to_string((i / 223) % 256) + ".0.0/16\n";
    for (int i = 0; i < 25000; ++i)
        text += "(^|\\.)site" + std::to_string(i) + "\\.example\\.cn$\n";
    tarnfly::tunnel::Acl acl;
    auto start = Clock::now();
    acl.parse(text);
    const double parseMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const int kLookups = argc > 2 ? std::atoi(argv[2]) : 200000;
    bool decided = false;
    int direct = 0;
    start = Clock::now();
    for (int i = 0; i < kLookups; ++i) {
        const std::string host = "www.site" + std::to_string(i % 50000) + ".example.cn";
        direct += acl.routeHost(host, decided) == tarnfly::tunnel::Acl::Route::Direct;
    }
    const double hostNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLookups;
    start = Clock::now();
    for (int i = 0; i < kLookups; ++i) {
        const uint8_t ip[4] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), 1};
        direct += acl.routeAddress(ip, 4) == tarnfly::tunnel::Acl::Route::Direct;
    }
    const double addrNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLookups;
    std::printf("rule file, 50,000 lines (25,000 ranges + 25,000 domain patterns): read %.0f ms; decision by name "
                "%.2f us, by address %.0f ns (%d direct)\n",
                parseMs, hostNs / 1000, addrNs, direct);

    // Patterns that are true expressions go to the RE2 set; its cost grows with their number.
    for (const int regexes : {100, 1000}) {
        std::string mixed = text;
        for (int i = 0; i < regexes; ++i)
            mixed += "ad[sv]?" + std::to_string(i) + "[0-9]*\\.track\n";
        tarnfly::tunnel::Acl acl2;
        acl2.parse(mixed);
        const int lookups = std::min(kLookups, 20000);
        start = Clock::now();
        for (int i = 0; i < lookups; ++i) {
            const std::string host = "www.site" + std::to_string(i % 50000) + ".example.cn.other";
            direct += acl2.routeHost(host, decided) == tarnfly::tunnel::Acl::Route::Direct;
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / lookups;
        std::printf("  the same plus %d expression patterns: decision by name (no domain match) %.2f us\n", regexes,
                    ns / 1000);
    }
}

// The tunnel in front of tarnfly-ssr-node: download MB/s (best of three, rows taken in
// turn so that all see the same machine) and set-up time, per protocol x obfs.
int ssrBench(uint64_t bytes, const TempDir &dir, Source &source, EchoServer &echo)
{
    struct Row {
        const char *protocol, *obfs, *method;
        std::unique_ptr<SsrNode> node;
        std::unique_ptr<Tunnel> tunnel;
        double best = 0;
        std::string label;
    };
    std::vector<Row> rows;
    for (const auto &[protocol, obfs, method] :
         {std::tuple{"origin", "plain", "aes-256-cfb"}, std::tuple{"auth_aes128_md5", "http_simple", "aes-256-cfb"},
          std::tuple{"auth_chain_a", "tls1.2_ticket_auth", "aes-256-cfb"},
          std::tuple{"auth_chain_a", "tls1.2_ticket_auth", "none"},
          // Each obfuscation alone, over the classic protocol: what the disguise costs.
          std::tuple{"origin", "http_simple", "aes-256-cfb"}, std::tuple{"origin", "random_head", "aes-256-cfb"},
          std::tuple{"origin", "tls1.2_ticket_auth", "aes-256-cfb"}}) {
        Row r{protocol, obfs, method, nullptr, nullptr, 0, {}};
        r.label = std::string(protocol) + " x " + obfs;
        if (!tarnfly::tunnel::findTransform(tarnfly::tunnel::Layer::Obfs, obfs)) {
            r.obfs = "plain";
            r.label = std::string(protocol) + " x plain (" + obfs + " not built)";
        }
        rows.push_back(std::move(r));
    }
    std::printf("\nShadowsocksR rows, the tunnel in front of tarnfly-ssr-node:\n%-52s %-12s %10s %12s\n", "protocol x obfs",
                "cipher", "MB/s", "setup");
    for (Row &r : rows) {
        if (!tarnfly::tunnel::findCipher(r.method))
            continue; // a cipher this build does not carry: the row says so below
        SsrNodeOptions n;
        n.method = r.method;
        n.password = "bench-pass";
        n.protocol = r.protocol;
        n.obfs = r.obfs;
        r.node = std::make_unique<SsrNode>(n, dir);
        TunnelOptions o;
        o.method = r.method;
        o.password = "bench-pass";
        o.protocol = r.protocol;
        o.obfs = r.obfs;
        o.serverPort = r.node->port();
        if (!r.node->ok())
            continue; // a cipher this build does not carry: the row says so below
        r.tunnel = std::make_unique<Tunnel>(o, dir);
    }
    for (int i = 0; i < 3; ++i)
        for (Row &r : rows)
            if (r.tunnel && r.tunnel->ready())
                r.best = std::max(r.best, download(r.tunnel->port(), source.port(), bytes));
    for (Row &r : rows) {
        if (!r.tunnel || !r.tunnel->ready()) {
            std::printf("%-52s %-12s %10s\n", r.label.c_str(), r.method, "(not carried by this build)");
            continue;
        }
        const double setup = medianSetupUs(r.tunnel->port(), echo.port(), 300);
        std::printf("%-52s %-12s %10.0f %9.0f us  (%.2fx origin x plain)\n", r.label.c_str(), r.method, r.best, setup,
                    rows[0].best > 0 ? r.best / rows[0].best : 0.0);
    }
    return 0;
}

// ---- on every core: both proxies against several ss-servers sharing one port ----

// CPU seconds (user + system, all threads) the process has used so far.
double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stoul(f);
        if (i == 15)
            stime = std::stoul(f);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Aggregate MB/s of `streams` downloads at once, `bytes` in all.
double downloadParallel(uint16_t proxy, uint16_t source, uint64_t bytes, int streams)
{
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    for (int i = 0; i < streams; ++i)
        threads.emplace_back([&] {
            if (download(proxy, source, bytes / uint64_t(streams)) <= 0)
                ++failed;
        });
    for (auto &t : threads)
        t.join();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return failed ? 0 : double(bytes) / 1e6 / s;
}

// Datagrams through the proxy's UDP association to the echo and back, in windows of 32;
// the number that came back.
long udpRoundTrips(uint16_t proxy, uint16_t echoPort, int datagrams)
{
    const int control = connectTcp("127.0.0.1", proxy);
    const uint8_t greeting[3] = {5, 1, 0};
    uint8_t answer[2];
    const uint8_t request[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    uint8_t reply[10];
    if (control < 0 || !sendAll(control, greeting, 3) || !recvAll(control, answer, 2) || !sendAll(control, request, 10)
        || !recvAll(control, reply, 10) || reply[1] != 0) {
        if (control >= 0)
            ::close(control);
        return -1;
    }
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, reply + 4, 4);
    if (relay.sin_addr.s_addr == 0)
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&relay.sin_port, reply + 8, 2);
    const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(u, reinterpret_cast<sockaddr *>(&self), sizeof self);
    setRecvTimeout(u, 200);
    uint8_t datagram[10 + 512] = {0, 0, 0, 1, 127, 0, 0, 1, uint8_t(echoPort >> 8), uint8_t(echoPort)};
    std::memset(datagram + 10, 'u', 512);
    long back = 0;
    uint8_t in[2048];
    for (int sent = 0; sent < datagrams; sent += 32) {
        for (int i = 0; i < 32; ++i)
            ::sendto(u, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&relay), sizeof relay);
        for (int i = 0; i < 32; ++i) {
            if (::recv(u, in, sizeof in, 0) <= 0)
                break;
            ++back;
        }
    }
    ::close(u);
    ::close(control);
    return back;
}

// Connections opened through the proxy and held (each echoed one byte), up to `want`.
size_t holdConnections(uint16_t proxy, uint16_t echoPort, size_t want, std::vector<int> &fds)
{
    for (size_t i = 0; i < want; ++i) {
        const int fd = connectTcp("127.0.0.1", proxy);
        if (fd < 0)
            break;
        setRecvTimeout(fd, 3000);
        char b = 'x';
        if (socksConnect(fd, 1, "127.0.0.1", echoPort) != 0 || !sendAll(fd, &b, 1) || !recvAll(fd, &b, 1, 3000)) {
            ::close(fd);
            break;
        }
        fds.push_back(fd);
    }
    return fds.size();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int loadBench(int argc, char **argv)
{
    const uint64_t bytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200ull) << 20;
    const int nodes = argc > 3 ? std::atoi(argv[3]) : 4;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    const std::string ssLocal = findProgram("ss-local"), ssServer = findProgram("ss-server");
    // The held connections' far ends live in a process of their own, forked before this
    // one starts threads, so this one's descriptors go to the near ends only.
    int portPipe[2];
    if (::pipe(portPipe) != 0)
        return 1;
    const pid_t farEnds = ::fork();
    if (farEnds == 0) {
        EchoServer far;
        const uint16_t p = far.port();
        [[maybe_unused]] const auto w = ::write(portPipe[1], &p, sizeof p);
        for (;;)
            ::pause();
    }
    uint16_t farPort = 0;
    if (::read(portPipe[0], &farPort, sizeof farPort) != sizeof farPort)
        return 1;
    TempDir dir;
    Source source;
    EchoServer echo;
    UdpEcho udpEcho;
    std::printf("on every core: %d ss-servers on one port (--reuse-port), single stream %llu MB, 64 streams %llu MB in "
                "all, best of %d interleaved rounds; CPU per GB from /proc/<pid>/stat over all rounds\n",
                nodes, (unsigned long long)(bytes >> 20), (unsigned long long)(4 * bytes >> 20), rounds);
    std::printf("%-14s %-9s %9s %9s %9s %10s %10s %12s %12s\n", "cipher", "proxy", "1 stream", "64 str.",
                "setup p50", "CPU s/GB 1", "CPU s/GB 64", "UDP dg/CPU-s", "UDP back");
    for (const char *method : {"chacha20-ietf", "aes-256-cfb", "aes-128-ctr"}) {
        const uint16_t nodePort = freePort();
        std::vector<std::unique_ptr<Process>> servers;
        for (int i = 0; i < nodes; ++i)
            servers.push_back(std::make_unique<Process>(
                std::vector<std::string>{ssServer, "-s", "127.0.0.1", "-p", std::to_string(nodePort), "-k", "bench-pass",
                                         "-m", method, "-u", "--reuse-port", "-n", "65535"},
                dir.path() + "/node-" + std::to_string(i) + ".log"));
        if (!waitListening(nodePort)) {
            std::fprintf(stderr, "%s: the ss-servers did not start\n", method);
            return 1;
        }
        TunnelOptions o;
        o.method = method;
        o.password = "bench-pass";
        o.serverPort = nodePort;
        Tunnel ours(o, dir);
        const uint16_t localPort = freePort();
        Process theirs({ssLocal, "-s", "127.0.0.1", "-p", std::to_string(nodePort), "-b", "127.0.0.1", "-l",
                        std::to_string(localPort), "-k", "bench-pass", "-m", method, "-u", "-n", "65535"},
                       dir.path() + "/ss-local.log");
        if (!ours.ready() || !waitListening(localPort)) {
            std::fprintf(stderr, "%s: could not start the pieces\n", method);
            return 1;
        }
        struct Figures {
            double one = 0, many = 0, cpuOne = 0, cpuMany = 0;
            std::vector<double> setups;
            double udpCpu = 0;
            long udpBack = 0;
        } f[2];
        const uint16_t ports[2] = {ours.port(), localPort};
        const pid_t pids[2] = {ours.process().pid(), theirs.pid()};
        uint64_t movedOne = 0, movedMany = 0;
        for (int r = 0; r < rounds; ++r) {
            for (int w = 0; w < 2; ++w) { // alternate, so both see the same machine
                const int who = (r % 2 == 0) ? w : 1 - w;
                double c = cpuSeconds(pids[who]);
                f[who].one = std::max(f[who].one, download(ports[who], source.port(), bytes));
                f[who].cpuOne += cpuSeconds(pids[who]) - c;
                c = cpuSeconds(pids[who]);
                f[who].many = std::max(f[who].many, downloadParallel(ports[who], source.port(), 4 * bytes, 64));
                f[who].cpuMany += cpuSeconds(pids[who]) - c;
                f[who].setups.push_back(medianSetupUs(ports[who], echo.port(), 200));
                c = cpuSeconds(pids[who]);
                const long back = udpRoundTrips(ports[who], udpEcho.port(), 20000);
                f[who].udpCpu += cpuSeconds(pids[who]) - c;
                f[who].udpBack += back;
            }
            movedOne += bytes;
            movedMany += 4 * bytes;
        }
        for (int who = 0; who < 2; ++who) {
            // Each datagram that came back crossed the proxy twice.
            const double udp = f[who].udpCpu > 0 ? 2.0 * double(f[who].udpBack) / f[who].udpCpu : 0;
            std::printf("%-14s %-9s %9.0f %9.0f %6.0f us %10.3f %10.3f %12.0f %12ld\n", method, who ? "ss-local" : "ours",
                        f[who].one, f[who].many, median(f[who].setups), f[who].cpuOne / (double(movedOne) / 1e9),
                        f[who].cpuMany / (double(movedMany) / 1e9), udp, f[who].udpBack);
        }
        std::fflush(stdout);
    }

    // Connections held at once, up to 20,000 (two descriptors each in the proxy).
    const size_t want = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 20000;
    const uint16_t nodePort = freePort();
    std::vector<std::unique_ptr<Process>> servers;
    for (int i = 0; i < nodes; ++i)
        servers.push_back(std::make_unique<Process>(
            std::vector<std::string>{ssServer, "-s", "127.0.0.1", "-p", std::to_string(nodePort), "-k", "bench-pass", "-m",
                                     "chacha20-ietf", "--reuse-port", "-n", "65535", "-t", "3600"},
            dir.path() + "/hold-node-" + std::to_string(i) + ".log"));
    if (!waitListening(nodePort))
        return 1;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // What the limit allows a proxy: two descriptors a connection.
    std::printf("descriptor limit %llu (hard %llu): at most about %llu connections through a proxy\n",
                (unsigned long long)files.rlim_cur, (unsigned long long)files.rlim_max,
                (unsigned long long)files.rlim_cur / 2);
    TunnelOptions o;
    o.method = "chacha20-ietf";
    o.password = "bench-pass";
    o.serverPort = nodePort;
    o.idleTimeout = 3600; // held, not let go for idleness while the rest are opened
    for (int who = 0; who < 2; ++who) {
        std::unique_ptr<Tunnel> ours;
        std::unique_ptr<Process> theirs;
        uint16_t port = 0;
        pid_t pid = 0;
        if (who == 0) {
            ours = std::make_unique<Tunnel>(o, dir);
            port = ours->port();
            pid = ours->process().pid();
        } else {
            port = freePort();
            theirs = std::make_unique<Process>(
                std::vector<std::string>{ssLocal, "-s", "127.0.0.1", "-p", std::to_string(nodePort), "-b", "127.0.0.1",
                                         "-l", std::to_string(port), "-k", "bench-pass", "-m", "chacha20-ietf", "-n",
                                         "65535", "-t", "3600"},
                dir.path() + "/hold-ss-local.log");
            waitListening(port);
            pid = theirs->pid();
        }
        const long before = rssKb(pid);
        std::vector<int> fds;
        const auto start = Clock::now();
        const size_t held = holdConnections(port, farPort, want, fds);
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        const long after = rssKb(pid);
        std::printf("held at once (%s, descriptor limit %llu): %zu of %zu in %.1f s, %.1f kB resident each\n",
                    who ? "ss-local" : "ours", (unsigned long long)files.rlim_cur, held, want, s,
                    held ? double(after - before) / double(held) : 0.0);
        for (const int fd : fds)
            ::close(fd);
        std::fflush(stdout);
        ::usleep(500000); // the node lets go of its ends
    }
    ::kill(farEnds, SIGKILL);
    ::waitpid(farEnds, nullptr, 0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv); // the harness reports set-up faults through GoogleTest
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const std::string ssLocal = findProgram("ss-local");
    if (ssLocal.empty() || findProgram("ss-server").empty()) {
        std::fprintf(stderr, "bench_tunnel needs ss-server and ss-local (Debian package shadowsocks-libev)\n");
        return 1;
    }
    if (argc > 1 && std::string(argv[1]) == "load") {
        // Root may lift the hard limit too: 20,000 held connections need about 40,000
        // descriptors here (both ends of each) and as many in the node.
        rlimit more{200000, 200000};
        ::setrlimit(RLIMIT_NOFILE, &more);
        return loadBench(argc, argv);
    }
    if (argc > 1 && std::string(argv[1]) == "acl") {
        aclBench(argc, argv);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "ssr") {
        TempDir dir;
        Source source;
        EchoServer echo;
        return ssrBench((argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200ull) << 20, dir, source, echo);
    }
    const uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) << 20 : 200ull << 20;
    TempDir dir;
    Source source;
    EchoServer echo;
    double directBest = 0;
    for (int i = 0; i < 3; ++i)
        directBest = std::max(directBest, download(0, source.port(), bytes));
    std::printf("direct copy on loopback: %.0f MB/s\n", directBest);
    std::printf("%-24s %14s %14s %14s %12s %12s %12s %14s %14s\n", "cipher", "ours MB/s", "ours HTTP MB/s",
                "ss-local MB/s", "ours setup", "HTTP setup", "ss-local", "ours kB/idle", "ss-local kB");
    // The AEAD methods current nodes use, beside the stream ciphers.
    for (const char *method : {"aes-256-cfb", "aes-128-ctr", "chacha20-ietf", "aes-128-gcm", "aes-256-gcm",
                               "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
        SsServer node(method, "bench-pass", dir, false, {"-n", "8192"});
        TunnelOptions o;
        o.method = method;
        o.password = "bench-pass";
        o.serverPort = node.port();
        Tunnel ours(o, dir);
        const uint16_t localPort = freePort();
        Process theirs({ssLocal, "-s", "127.0.0.1", "-p", std::to_string(node.port()), "-b", "127.0.0.1", "-l",
                        std::to_string(localPort), "-k", "bench-pass", "-m", method, "-n", "8192"},
                       dir.path() + "/ss-local.log");
        if (!node.ok() || !ours.ready() || !waitListening(localPort)) {
            std::fprintf(stderr, "%s: could not start the pieces\n", method);
            return 1;
        }
        double oursBest = 0, httpBest = 0, theirsBest = 0;
        for (int i = 0; i < 3; ++i) { // alternate, so all see the same machine
            oursBest = std::max(oursBest, download(ours.port(), source.port(), bytes));
            httpBest = std::max(httpBest, download(ours.port(), source.port(), bytes, Ask::HttpConnect));
            theirsBest = std::max(theirsBest, download(localPort, source.port(), bytes));
        }
        const double oursSetup = medianSetupUs(ours.port(), echo.port(), 300);
        const double httpSetup = medianSetupUs(ours.port(), echo.port(), 300, Ask::HttpConnect);
        const double theirsSetup = medianSetupUs(localPort, echo.port(), 300);
        const double oursMem = idleKbPerConnection(ours.process().pid(), ours.port(), echo.port());
        const double theirsMem = idleKbPerConnection(theirs.pid(), localPort, echo.port());
        std::printf("%-24s %14.0f %14.0f %14.0f %9.0f us %9.0f us %9.0f us %14.1f %14.1f\n", method, oursBest, httpBest,
                    theirsBest, oursSetup, httpSetup, theirsSetup, oursMem, theirsMem);
        std::fflush(stdout);
    }
    ssrBench(bytes, dir, source, echo);
    aclBench(argc, argv);
    return 0;
}
