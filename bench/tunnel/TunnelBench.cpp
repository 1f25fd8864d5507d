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
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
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
