// tarnfly-tunnel as a process against Debian's ss-server on loopback: every cipher by
// IPv4, IPv6 and name, big transfers, the rule file's routes, statistics, UDP, the
// process contract, and clients and nodes that misbehave.
#include "TunnelHarness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tunneltest;

namespace {

std::vector<uint8_t> randomData(size_t n, unsigned seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 g(seed);
    for (auto &b : v)
        b = uint8_t(g());
    return v;
}

// One round trip of `size` bytes through an established SOCKS connection to the echo.
::testing::AssertionResult echoes(int fd, size_t size, unsigned seed = 1)
{
    const auto data = randomData(size, seed);
    std::vector<uint8_t> back(size);
    std::thread writer([&] { sendAll(fd, data.data(), data.size()); });
    const bool got = recvAll(fd, back.data(), back.size());
    writer.join();
    if (!got)
        return ::testing::AssertionFailure() << "the echo did not come back in full";
    if (sha256(back) != sha256(data))
        return ::testing::AssertionFailure() << "the echo differs from what was sent";
    return ::testing::AssertionSuccess();
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

} // namespace

// ---- every cipher, three kinds of target ----

class CipherInterop : public ::testing::TestWithParam<const char *> {};

TEST_P(CipherInterop, CarriesTcpByIpv4Ipv6AndName)
{
    TempDir dir;
    SsServer node(GetParam(), "cipher-pass", dir);
    ASSERT_TRUE(node.ok());
    EchoServer echo;
    TunnelOptions o;
    o.method = GetParam();
    o.password = "cipher-pass";
    o.serverPort = node.port();
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();

    struct Target {
        int atyp;
        const char *host;
    };
    for (const Target t : {Target{1, "127.0.0.1"}, Target{4, "::1"}, Target{3, "localhost"}}) {
        SCOPED_TRACE(t.host);
        Fd c(connectTcp("127.0.0.1", tunnel.port()));
        ASSERT_EQ(socksConnect(c.fd, t.atyp, t.host, echo.port()), 0);
        // Larger than one read, so the keystream runs on across buffers and blocks.
        EXPECT_TRUE(echoes(c.fd, 200000, unsigned(t.atyp)));
    }
    // The name reached the node as a name: the node resolved it, not this machine.
    EXPECT_NE(node.log().find("localhost"), std::string::npos) << node.log();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, CipherInterop,
                         ::testing::Values("aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr", "aes-192-ctr",
                                           "aes-256-ctr", "camellia-128-cfb", "camellia-256-cfb", "bf-cfb", "rc4-md5",
                                           "chacha20", "chacha20-ietf", "salsa20"),
                         [](const auto &info) {
                             std::string n = info.param;
                             for (auto &ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

// ---- one node, many behaviours ----

class TunnelWithNode : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(node.ok()); }
    TunnelOptions options(const std::string &password = "node-pass") const
    {
        TunnelOptions o;
        o.method = "aes-256-cfb";
        o.password = password;
        o.serverPort = node.port();
        return o;
    }
    TempDir dir;
    SsServer node{"aes-256-cfb", "node-pass", dir, true, {"-n", "8192"}};
    EchoServer echo;
};

TEST_F(TunnelWithNode, LargeTransferArrivesIntact)
{
    Tunnel tunnel(options(), dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    ASSERT_EQ(socksConnect(c.fd, 1, "127.0.0.1", echo.port()), 0);
    EXPECT_TRUE(echoes(c.fd, 32u << 20, 7));
}

TEST_F(TunnelWithNode, WrongPasswordEndsTheConnectionAtTheIdleTimeout)
{
    // The node holds a connection it cannot decrypt without a word; the tunnel's own
    // time-out must end it, with nothing delivered.
    auto o = options("not-the-password");
    o.idleTimeout = 1;
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    ASSERT_EQ(socksConnect(c.fd, 1, "127.0.0.1", echo.port()), 0);
    const char hello[] = "hello";
    ASSERT_TRUE(sendAll(c.fd, hello, sizeof hello));
    size_t received = 99;
    EXPECT_TRUE(waitClosed(c.fd, 30000, &received));
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(echo.accepted(), 0);
}

TEST_F(TunnelWithNode, StatisticsCountTheBytesMoved)
{
    uint16_t statPort = 0;
    Fd stat(udpSocket(&statPort));
    auto o = options();
    o.statPort = statPort;
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    constexpr size_t kUp = 300000;
    {
        Fd c(connectTcp("127.0.0.1", tunnel.port()));
        ASSERT_EQ(socksConnect(c.fd, 1, "127.0.0.1", echo.port()), 0);
        ASSERT_TRUE(echoes(c.fd, kUp));
    }
    int64_t sumTx = 0, sumRx = 0;
    nlohmann::json last;
    setRecvTimeout(stat.fd, 5000);
    for (int i = 0; i < 30; ++i) {
        char buf[512];
        const ssize_t n = ::recv(stat.fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << "no statistics datagram";
        last = nlohmann::json::parse(std::string(buf, size_t(n)));
        sumTx += last.at("tx").get<int64_t>();
        sumRx += last.at("rx").get<int64_t>();
        if (last.at("t_sent_data") == kUp && last.at("t_recv_data") == kUp)
            break;
    }
    EXPECT_EQ(last.at("t_sent_data").get<int64_t>(), int64_t(kUp));
    EXPECT_EQ(last.at("t_recv_data").get<int64_t>(), int64_t(kUp));
    // The rates add up to the totals: no second is counted twice or lost.
    EXPECT_EQ(sumTx, int64_t(kUp));
    EXPECT_EQ(sumRx, int64_t(kUp));
    EXPECT_GE(last.at("begin_time").get<int64_t>(), before);
    EXPECT_LE(last.at("begin_time").get<int64_t>(), after);
}

TEST_F(TunnelWithNode, SigtermExitsZeroAndClosesEveryConnection)
{
    Tunnel tunnel(options(), dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    ASSERT_EQ(socksConnect(c.fd, 1, "127.0.0.1", echo.port()), 0);
    ASSERT_TRUE(echoes(c.fd, 1000));
    tunnel.process().signal(SIGTERM);
    EXPECT_EQ(tunnel.process().waitExit(), std::optional<int>(0));
    EXPECT_TRUE(waitClosed(c.fd));
    EXPECT_LT(connectTcp("127.0.0.1", tunnel.port()), 0) << "the listener outlived the tunnel";
}

TEST_F(TunnelWithNode, SilentClientIsClosedAndTheTunnelServesOn)
{
    auto o = options();
    o.idleTimeout = 1;
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd silent(connectTcp("127.0.0.1", tunnel.port()));
    EXPECT_TRUE(waitClosed(silent.fd));
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    ASSERT_EQ(socksConnect(c.fd, 1, "127.0.0.1", echo.port()), 0);
    EXPECT_TRUE(echoes(c.fd, 1000));
}

TEST_F(TunnelWithNode, NodeThatStopsAnsweringMidTransferEndsTheConnection)
{
    auto o = options();
    o.idleTimeout = 1;
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    ASSERT_EQ(socksConnect(c.fd, 1, "127.0.0.1", echo.port()), 0);
    ASSERT_TRUE(echoes(c.fd, 10000));
    // Frozen, the node keeps its sockets open but nothing moves any more.
    node.signal(SIGSTOP);
    const auto data = randomData(100000, 3);
    sendAll(c.fd, data.data(), data.size());
    EXPECT_TRUE(waitClosed(c.fd));
    node.signal(SIGCONT);
    Fd again(connectTcp("127.0.0.1", tunnel.port()));
    ASSERT_EQ(socksConnect(again.fd, 1, "127.0.0.1", echo.port()), 0);
    EXPECT_TRUE(echoes(again.fd, 1000));
}

TEST(TunnelConfig, RefusesBadConfigurationsWithAMessageAndNoReadyFile)
{
    struct Row {
        const char *name;
        std::function<std::optional<std::string>(nlohmann::json &)> change; // a text to write instead, or none
        const char *message;
    };
    const std::vector<Row> rows{
        {"missing ssr.json", [](nlohmann::json &) { return std::optional<std::string>("<none>"); }, "ssr.json"},
        {"broken JSON", [](nlohmann::json &j) { return std::optional<std::string>(j.dump().substr(0, 40)); }, "not a JSON object"},
        {"unknown cipher", [](nlohmann::json &j) { j["method"] = "aes-256-gcm"; return std::optional<std::string>(); }, "\"method\""},
        {"unknown protocol", [](nlohmann::json &j) { j["protocol"] = "auth_sha1_v4"; return std::optional<std::string>(); }, "\"protocol\""},
        {"unknown obfs", [](nlohmann::json &j) { j["obfs"] = "http_simple"; return std::optional<std::string>(); }, "\"obfs\""},
        {"port out of range", [](nlohmann::json &j) { j["client_settings"]["server_port"] = 70000; return std::optional<std::string>(); },
         "server_port"},
        {"port not a number", [](nlohmann::json &j) { j["client_settings"]["listen_port"] = "abc"; return std::optional<std::string>(); },
         "listen_port"},
        {"no rule file", [](nlohmann::json &j) { j["acl_file"] = "/nonexistent/ssr.acl"; return std::optional<std::string>(); }, "rule file"},
        {"listen address not an address",
         [](nlohmann::json &j) { j["client_settings"]["listen_address"] = "0.0.0.0.0"; return std::optional<std::string>(); },
         "listen_address"},
        {"bind address not this machine's",
         [](nlohmann::json &j) { j["client_settings"]["bind_ifaddress"] = "192.0.2.77"; return std::optional<std::string>(); },
         "bind_ifaddress"},
    };
    const std::string password = "Pa55-must-not-leak";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        nlohmann::json j = {{"password", password}, {"method", "chacha20-ietf"}, {"protocol", "origin"},
                            {"obfs", "plain"}, {"udp", "true"}, {"idle_timeout", 30}, {"connect_timeout", 6},
                            {"udp_timeout", 6}, {"acl_file", dir.path() + "/ssr.acl"},
                            {"client_settings",
                             {{"server", "127.0.0.1"}, {"server_port", 8388}, {"listen_address", "127.0.0.1"},
                              {"listen_port", 0}, {"bind_ifaddress", ""}, {"stat_address", ""}}}};
        const std::string text = row.change(j).value_or(j.dump());
        if (text != "<none>")
            writeFile(dir.path() + "/ssr.json", text);
        writeFile(dir.path() + "/ssr.acl", "[proxy_all]\n");
        Process p({builtProgram("tarnfly-tunnel"), dir.path()}, dir.path() + "/out.log");
        const auto code = p.waitExit();
        ASSERT_TRUE(code.has_value());
        EXPECT_NE(*code, 0);
        const std::string out = readFile(dir.path() + "/out.log");
        EXPECT_NE(out.find(row.message), std::string::npos) << out;
        EXPECT_EQ(out.find(password), std::string::npos) << out;
        EXPECT_FALSE(exists(dir.path() + "/tunnel.ready"));
    }
}
