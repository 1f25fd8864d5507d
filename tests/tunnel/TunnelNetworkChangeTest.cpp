// The tunnel when the machine's address changes under it: the tunnel runs in a network
// namespace of the test's own, joined by veth pairs to a second one that holds the
// target, and the address "bind_ifaddress" names is taken away while it runs. Needs root
// (network namespaces); no packet leaves the two namespaces.
#include "TunnelHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>

using namespace tunneltest;

namespace {

// iproute2's "ip" (in /usr/sbin, which not every PATH holds).
std::string ipProgram()
{
    std::string path = findProgram("ip");
    for (const char *candidate : {"/usr/sbin/ip", "/sbin/ip"})
        if (path.empty() && ::access(candidate, X_OK) == 0)
            path = candidate;
    return path;
}

bool run(std::vector<std::string> argv, const TempDir &dir)
{
    if (argv.front() == "ip")
        argv.front() = ipProgram();
    Process p(argv, dir.path() + "/ip.log");
    const auto code = p.waitExit();
    return code && *code == 0;
}

// A socket created inside a network namespace; it stays there whichever thread uses it.
int socketIn(const std::string &ns, int type)
{
    int out = -1;
    std::thread([&] {
        const int nsFd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) == 0)
            out = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (nsFd >= 0)
            ::close(nsFd);
    }).join();
    return out;
}

sockaddr_in v4(const char *address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Two namespaces, A (the tunnel) and B (the target), joined by two veth pairs:
// 10.231.7.0/24 and 10.231.8.0/24, A holding .2 and B .1 of each.
class TwoNamespaces {
public:
    explicit TwoNamespaces(const TempDir &dir) : dir_(dir)
    {
        static int serial = 0;
        const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++serial);
        a = "tfly-a-" + tag;
        b = "tfly-b-" + tag;
        ok_ = run({"ip", "netns", "add", a}, dir) && run({"ip", "netns", "add", b}, dir)
            && run({"ip", "link", "add", "tfa", "netns", a, "type", "veth", "peer", "name", "tfb", "netns", b}, dir)
            && run({"ip", "link", "add", "tfc", "netns", a, "type", "veth", "peer", "name", "tfd", "netns", b}, dir);
        for (const auto &[ns, link, address] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {a, "tfa", "10.231.7.2/24"}, {b, "tfb", "10.231.7.1/24"}, {a, "tfc", "10.231.8.2/24"},
                 {b, "tfd", "10.231.8.1/24"}}) {
            ok_ = ok_ && ip(ns, {"addr", "add", address, "dev", link}) && ip(ns, {"link", "set", link, "up"});
        }
        ok_ = ok_ && ip(a, {"link", "set", "lo", "up"}) && ip(b, {"link", "set", "lo", "up"});
    }
    ~TwoNamespaces()
    {
        run({"ip", "netns", "del", a}, dir_);
        run({"ip", "netns", "del", b}, dir_);
    }
    bool ok() const { return ok_; }
    bool ip(const std::string &ns, std::vector<std::string> args)
    {
        args.insert(args.begin(), {"ip", "-n", ns});
        return run(args, dir_);
    }
    std::string a, b;

private:
    const TempDir &dir_;
    bool ok_ = false;
};

// TCP echo on every address of namespace B; notes where each connection came from.
class EchoInNamespace {
public:
    explicit EchoInNamespace(const std::string &ns)
    {
        fd_ = socketIn(ns, SOCK_STREAM);
        const sockaddr_in any = v4("0.0.0.0", 0);
        ::bind(fd_, reinterpret_cast<const sockaddr *>(&any), sizeof any);
        ::listen(fd_, 16);
        sockaddr_in bound{};
        socklen_t n = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&bound), &n);
        port_ = ntohs(bound.sin_port);
        ::pipe2(wake_, O_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoInNamespace()
    {
        ::write(wake_[1], "x", 1);
        thread_.join();
        ::close(fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    uint16_t port() const { return port_; }
    std::vector<std::string> sources()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sources_;
    }

private:
    void serve()
    {
        std::vector<pollfd> fds{{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            ::poll(fds.data(), fds.size(), -1);
            if (fds[1].revents)
                break;
            if (fds[0].revents) {
                sockaddr_in peer{};
                socklen_t n = sizeof peer;
                const int c = ::accept4(fd_, reinterpret_cast<sockaddr *>(&peer), &n, SOCK_CLOEXEC);
                if (c >= 0) {
                    char text[INET_ADDRSTRLEN] = {};
                    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
                    std::lock_guard<std::mutex> lock(mutex_);
                    sources_.emplace_back(text);
                    fds.push_back({c, POLLIN, 0});
                }
            }
            for (size_t i = 2; i < fds.size();) {
                if (!fds[i].revents) {
                    ++i;
                    continue;
                }
                char buf[4096];
                const ssize_t r = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (r <= 0 || !sendAll(fds[i].fd, buf, size_t(r))) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + std::ptrdiff_t(i));
                    continue;
                }
                fds[i].revents = 0;
                ++i;
            }
            fds[0].revents = 0;
        }
        for (size_t i = 2; i < fds.size(); ++i)
            ::close(fds[i].fd);
    }

    int fd_ = -1, wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> sources_;
    std::thread thread_;
};

// A SOCKS5 connection through the tunnel in namespace A to `target`:port; -1 when refused.
int throughTunnel(const std::string &ns, uint16_t tunnelPort, const std::string &target, uint16_t port)
{
    const int fd = socketIn(ns, SOCK_STREAM);
    const sockaddr_in to = v4("127.0.0.1", tunnelPort);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0
        || socksConnect(fd, 1, target, port) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(TunnelNetworkChange, NewConnectionsFollowTheInterfaceWhenBindIfaddressIsGone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    TempDir dir;
    TwoNamespaces net(dir);
    ASSERT_TRUE(net.ok()) << readFile(dir.path() + "/ip.log");
    EchoInNamespace echo(net.b);
    TunnelOptions o;
    o.serverPort = 9; // everything is bypassed
    o.acl = "[bypass_all]\n";
    o.bindIfaddress = "10.231.7.2";
    o.launcher = {ipProgram(), "netns", "exec", net.a};
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();

    Fd before(throughTunnel(net.a, tunnel.port(), "10.231.7.1", echo.port()));
    ASSERT_GE(before.fd, 0);
    ASSERT_TRUE(echoes(before.fd, 1000));

    // A new lease: the address goes, another comes on the same interface, while a
    // connection is open. The very next connection must go through, from the new address.
    ASSERT_TRUE(net.ip(net.a, {"addr", "del", "10.231.7.2/24", "dev", "tfa"}));
    ASSERT_TRUE(net.ip(net.a, {"addr", "add", "10.231.7.3/24", "dev", "tfa"}));
    Fd followed(throughTunnel(net.a, tunnel.port(), "10.231.7.1", echo.port()));
    ASSERT_GE(followed.fd, 0) << tunnel.output();
    EXPECT_TRUE(echoes(followed.fd, 1000));

    // The interface loses every address: connections leave unbound, by whatever route is left.
    ASSERT_TRUE(net.ip(net.a, {"addr", "del", "10.231.7.3/24", "dev", "tfa"}));
    Fd unbound(throughTunnel(net.a, tunnel.port(), "10.231.8.1", echo.port()));
    ASSERT_GE(unbound.fd, 0) << tunnel.output();
    EXPECT_TRUE(echoes(unbound.fd, 1000));

    EXPECT_EQ(echo.sources(), (std::vector<std::string>{"10.231.7.2", "10.231.7.3", "10.231.8.2"}));
    const std::string out = tunnel.output();
    EXPECT_NE(out.find("bind_ifaddress 10.231.7.2 is gone from tfa; connections now leave from 10.231.7.3"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("connections now leave unbound"), std::string::npos) << out;
}
