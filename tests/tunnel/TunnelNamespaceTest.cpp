// The tunnel in network namespaces of the test's own (joined by veth pairs to a second
// one that holds the target), for what the machine's network does under it: the address
// "bind_ifaddress" names is taken away while it runs, and the namespace's DNS server
// (the test's, on the namespace's loopback) never answers for one name. Needs root; no
// packet leaves the two namespaces.
#include "TunnelHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sstream>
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

// Starts a program inside a network namespace. util-linux's nsenter joins the namespace
// and nothing else; "ip netns exec" would also remount /, which a root that is not itself
// a mount point (a fresh chroot) refuses.
std::vector<std::string> inNamespace(const std::string &ns)
{
    std::string nsenter = findProgram("nsenter");
    for (const char *candidate : {"/usr/bin/nsenter", "/bin/nsenter"})
        if (nsenter.empty() && ::access(candidate, X_OK) == 0)
            nsenter = candidate;
    return {nsenter, "--net=/var/run/netns/" + ns};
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
    // "ip" run inside the namespace (not "ip -n", which remounts / as "ip netns exec" does).
    bool ip(const std::string &ns, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = inNamespace(ns);
        argv.push_back(ipProgram());
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, dir_);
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

// A connection to the tunnel's listener in namespace `ns`; -1 when none.
int toTunnel(const std::string &ns, uint16_t tunnelPort)
{
    const int fd = socketIn(ns, SOCK_STREAM);
    const sockaddr_in to = v4("127.0.0.1", tunnelPort);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A SOCKS5 connection through the tunnel in namespace `ns` to `target`:port (an IPv4
// address, or a name with atyp 3); -1 when refused.
int throughTunnel(const std::string &ns, uint16_t tunnelPort, const std::string &target, uint16_t port, int atyp = 1)
{
    const int fd = toTunnel(ns, tunnelPort);
    if (fd < 0 || socksConnect(fd, atyp, target, port) != 0) {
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
    o.launcher = inNamespace(net.a);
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

namespace {

// The namespace's DNS server, at the address the system resolver asks first (the first
// "nameserver" of /etc/resolv.conf; the namespace holds that address itself, so no query
// leaves it). Answers A queries for `answered` with 127.0.0.1 and AAAA queries for it with
// no address; stays silent for every other name. Programs that are to use it start with
// launcher(), which also gives the resolver a 30 s time-out for a silent server.
class NamespaceDns {
public:
    NamespaceDns(TwoNamespaces &net, const std::string &ns, std::string answered) : answered_(std::move(answered)), ns_(ns)
    {
        const std::string server = firstNameserver();
        if (server.empty())
            return;
        if (server.rfind("127.", 0) != 0 && !net.ip(ns, {"addr", "add", server + "/32", "dev", "lo"}))
            return;
        fd_ = socketIn(ns, SOCK_DGRAM);
        const sockaddr_in at = v4(server.c_str(), 53);
        ok_ = ::bind(fd_, reinterpret_cast<const sockaddr *>(&at), sizeof at) == 0;
        ::pipe2(wake_, O_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    ~NamespaceDns()
    {
        if (thread_.joinable()) {
            ::write(wake_[1], "x", 1);
            thread_.join();
            ::close(wake_[0]);
            ::close(wake_[1]);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return ok_; }
    std::vector<std::string> launcher() const
    {
        std::vector<std::string> argv{"/usr/bin/env", "RES_OPTIONS=timeout:30 attempts:1"};
        for (std::string &part : inNamespace(ns_))
            argv.push_back(std::move(part));
        return argv;
    }

private:
    // An IPv4 address, or 127.0.0.1 when the file names none (the resolver's own default).
    static std::string firstNameserver()
    {
        std::istringstream lines(readFile("/etc/resolv.conf"));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string key, value;
            words >> key >> value;
            in_addr parsed{};
            if (key == "nameserver")
                return ::inet_pton(AF_INET, value.c_str(), &parsed) == 1 ? value : std::string();
        }
        return "127.0.0.1";
    }

    void serve()
    {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            ::poll(fds, 2, -1);
            if (fds[1].revents)
                return;
            uint8_t q[512];
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t r = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &n);
            if (r < 12)
                continue;
            // The question: labels from byte 12, then type and class.
            std::string name;
            size_t at = 12;
            while (at < size_t(r) && q[at] != 0 && at + 1 + q[at] <= size_t(r)) {
                if (!name.empty())
                    name += '.';
                name.append(reinterpret_cast<const char *>(q + at + 1), q[at]);
                at += 1 + q[at];
            }
            if (at + 5 > size_t(r) || name != answered_)
                continue; // silence: the asker waits its whole time-out
            const size_t questionEnd = at + 5;
            const uint16_t type = uint16_t((q[at + 1] << 8) | q[at + 2]);
            std::vector<uint8_t> a(q, q + questionEnd);
            a[2] = 0x81; // a response, recursion desired
            a[3] = 0x80; // recursion available, no error
            a[6] = 0;
            a[7] = type == 1 ? 1 : 0; // one answer for A, none for the rest
            a[8] = a[9] = a[10] = a[11] = 0;
            if (type == 1)
                a.insert(a.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
            ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from), n);
        }
    }

    std::string answered_, ns_;
    int fd_ = -1, wake_[2] = {-1, -1};
    bool ok_ = false;
    std::thread thread_;
};

} // namespace

TEST(TunnelLookups, ANameWhoseDnsNeverAnswersHoldsNoOtherLookUpBack)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    TempDir dir;
    TwoNamespaces net(dir);
    ASSERT_TRUE(net.ok()) << readFile(dir.path() + "/ip.log");
    NamespaceDns dns(net, net.a, "fast.test");
    ASSERT_TRUE(dns.ok()) << "no IPv4 nameserver in /etc/resolv.conf to stand in for";
    EchoInNamespace echo(net.a);
    TunnelOptions o;
    o.serverPort = 9; // everything is bypassed: names are looked up here
    o.acl = "[bypass_all]\n";
    o.connectTimeout = 60; // far beyond the look-up of the name that does answer
    o.launcher = dns.launcher();
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();

    // Many clients ask for the name that never answers, and are left waiting.
    std::vector<std::unique_ptr<Fd>> waiting;
    const std::string slow = "slow.test";
    std::string request = std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + char(slow.size()) + slow + std::string("\x00\x50", 2);
    for (int i = 0; i < 20; ++i) {
        waiting.push_back(std::make_unique<Fd>(toTunnel(net.a, tunnel.port())));
        ASSERT_TRUE(sendAll(waiting.back()->fd, request.data(), request.size()));
    }
    // A name that answers is reached meanwhile.
    Fd fast(throughTunnel(net.a, tunnel.port(), "fast.test", echo.port(), 3));
    ASSERT_GE(fast.fd, 0) << tunnel.output();
    EXPECT_TRUE(echoes(fast.fd, 1000));
}

TEST(TunnelLookups, AClientWaitingOnANameThatNeverResolvesIsAnsweredAtTheDeadline)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    TempDir dir;
    TwoNamespaces net(dir);
    ASSERT_TRUE(net.ok()) << readFile(dir.path() + "/ip.log");
    NamespaceDns dns(net, net.a, "fast.test"); // silent for every other name, for its 30 s
    ASSERT_TRUE(dns.ok()) << "no IPv4 nameserver in /etc/resolv.conf to stand in for";
    TunnelOptions o;
    o.serverPort = 9;
    o.acl = "[bypass_all]\n";
    o.connectTimeout = 1;
    o.launcher = dns.launcher();
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd c(toTunnel(net.a, tunnel.port()));
    ASSERT_GE(c.fd, 0);
    // The answer comes at the tunnel's deadline, not when the system resolver gives up
    // (30 s here): the guard lies between the two.
    const std::string slow = "slow.test";
    const std::string request =
        std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + char(slow.size()) + slow + std::string("\x00\x50", 2);
    ASSERT_TRUE(sendAll(c.fd, request.data(), request.size()));
    uint8_t reply[4] = {};
    ASSERT_TRUE(recvAll(c.fd, reply, 4, 15000)) << "no answer while the name was still being looked up";
    EXPECT_EQ(reply[1], 0); // the greeting's answer: no authentication
    EXPECT_EQ(reply[3], 4); // host unreachable
}

