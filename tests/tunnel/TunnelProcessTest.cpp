// tarnfly-tunnel as a process against Debian's ss-server on loopback: every cipher by
// IPv4, IPv6 and name, big transfers, the rule file's routes, statistics, UDP, the
// process contract, and clients and nodes that misbehave.
#include "TunnelHarness.h"

#include <gtest/gtest.h>

#include <set>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tunneltest;
using namespace std::string_literals;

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
                                           "chacha20", "chacha20-ietf", "salsa20", "aes-128-gcm", "aes-192-gcm",
                                           "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"),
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
    // The node holds a connection it cannot decrypt; the tunnel's own time-out must end
    // it, and nothing reaches the target. What comes back is the node's: ss-server now and
    // then answers a header it decrypted to garbage, which the client may see as bytes.
    auto o = options("not-the-password");
    o.idleTimeout = 1;
    o.connectTimeout = 1; // the shortest a test can wait: whichever time-out applies ends it
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    ASSERT_EQ(socksConnect(c.fd, 1, "127.0.0.1", echo.port()), 0);
    const char hello[] = "hello";
    ASSERT_TRUE(sendAll(c.fd, hello, sizeof hello));
    EXPECT_TRUE(waitClosed(c.fd, 30000));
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
    // The ready report names the port the figures come from, so that the app can take
    // them from the tunnel it started and from no other sender.
    const std::string ready = readFile(tunnel.container() + "/tunnel.ready");
    const auto named = ready.find("\nstat_port ");
    ASSERT_NE(named, std::string::npos) << ready;
    const int sourcePort = std::atoi(ready.c_str() + named + 11);
    int64_t sumTx = 0, sumRx = 0;
    nlohmann::json last;
    setRecvTimeout(stat.fd, 5000);
    for (int i = 0; i < 30; ++i) {
        char buf[512];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(stat.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        ASSERT_GT(n, 0) << "no statistics datagram";
        EXPECT_EQ(ntohs(from.sin_port), sourcePort);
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
    o.connectTimeout = 1; // the shortest a test can wait: whichever time-out applies ends it
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd silent(connectTcp("127.0.0.1", tunnel.port()));
    EXPECT_TRUE(waitClosed(silent.fd));
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    ASSERT_EQ(socksConnect(c.fd, 1, "127.0.0.1", echo.port()), 0);
    EXPECT_TRUE(echoes(c.fd, 1000));
}

TEST_F(TunnelWithNode, DrippingClientIsCutAtTheHandshakeDeadline)
{
    // Each byte comes well inside the idle time-out; only a deadline for the whole
    // greeting and request ends this client.
    auto o = options();
    o.connectTimeout = 1;
    o.idleTimeout = 30;
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    const uint8_t greeting[3] = {5, 1, 0};
    uint8_t answer[2];
    ASSERT_TRUE(sendAll(c.fd, greeting, 3));
    ASSERT_TRUE(recvAll(c.fd, answer, 2));
    const std::string request = "\x05\x01\x00\x03\xff"s + std::string(255, 'a');
    bool closed = false;
    for (size_t i = 0; i < request.size() && !closed; ++i) {
        if (!sendAll(c.fd, &request[i], 1))
            closed = true;
        else
            closed = waitClosed(c.fd, 200);
    }
    EXPECT_TRUE(closed) << "the whole request was accepted at a drip";
}

TEST_F(TunnelWithNode, NodeThatStopsAnsweringMidTransferEndsTheConnection)
{
    auto o = options();
    o.idleTimeout = 1;
    o.connectTimeout = 1; // the shortest a test can wait: whichever time-out applies ends it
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

TEST(TunnelReadyFile, ASymlinkAtTheTemporaryNameIsReplacedNotFollowed)
{
    TempDir dir;
    const std::string outside = dir.path() + "/outside";
    writeFile(outside, "keep\n");
    TunnelOptions o;
    o.serverPort = 9; // no client comes: the node is never reached
    o.beforeStart = [&](const std::string &container) {
        ASSERT_EQ(::symlink(outside.c_str(), (container + "/tunnel.ready.tmp").c_str()), 0);
    };
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    EXPECT_EQ(readFile(outside), "keep\n");
    struct stat st {};
    ASSERT_EQ(::lstat((tunnel.container() + "/tunnel.ready").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(tunnel.container() + "/tunnel.ready"), std::to_string(tunnel.process().pid()) + "\n");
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
        {"unknown cipher", [](nlohmann::json &j) { j["method"] = "aes-256-ocb"; return std::optional<std::string>(); }, "\"method\""},
        {"AEAD cipher under a ShadowsocksR protocol",
         [](nlohmann::json &j) {
             j["method"] = "aes-256-gcm";
             j["protocol"] = "auth_aes128_md5";
             return std::optional<std::string>();
         },
         "works only with protocol \"origin\" and obfs \"plain\""},
        {"AEAD cipher under an obfuscation",
         [](nlohmann::json &j) {
             j["method"] = "chacha20-ietf-poly1305";
             j["obfs"] = "tls1.2_ticket_auth";
             return std::optional<std::string>();
         },
         "works only with protocol \"origin\" and obfs \"plain\""},
        {"unknown protocol", [](nlohmann::json &j) { j["protocol"] = "auth_sha1_v9"; return std::optional<std::string>(); }, "\"protocol\""},
        {"unknown obfs", [](nlohmann::json &j) { j["obfs"] = "http_nonesuch"; return std::optional<std::string>(); }, "\"obfs\""},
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

// ---- the rule file decides per connection ----

struct RouteRow {
    const char *name;
    const char *acl;
    int atyp;
    const char *host;
    int reply; // 0 reached directly; 4 sent to the (dead) node; 2 refused by rule
};

class RuleFileRoutes : public ::testing::TestWithParam<RouteRow> {};

TEST_P(RuleFileRoutes, BypassGoesDirectAndTheRestGoesToTheNode)
{
    // The node's port has nothing behind it: a target that is reached went direct, and a
    // target sent to the node fails with "host unreachable".
    TempDir dir;
    EchoServer echo;
    uint16_t deadPort = 0;
    const int dead = udpSocket(&deadPort); // held, so the port stays ours; no TCP listens on it
    TunnelOptions o;
    o.serverPort = deadPort;
    o.acl = GetParam().acl;
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    EXPECT_EQ(socksConnect(c.fd, GetParam().atyp, GetParam().host, echo.port()), GetParam().reply);
    if (GetParam().reply == 0) {
        EXPECT_TRUE(echoes(c.fd, 5000));
    }
    ::close(dead);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RuleFileRoutes,
    ::testing::Values(
        RouteRow{"bypass_cidr_v4", "[proxy_all]\n[bypass_list]\n127.0.0.0/8\n", 1, "127.0.0.1", 0},
        RouteRow{"other_family_proxied", "[proxy_all]\n[bypass_list]\n127.0.0.0/8\n", 4, "::1", 4},
        RouteRow{"bypass_v6", "# comment\n[proxy_all]\n[bypass_list]\n::1/128\n", 4, "::1", 0},
        RouteRow{"bypass_all_default", "[bypass_all]\n", 1, "127.0.0.1", 0},
        RouteRow{"reject_all_alias", "[reject_all]\n", 1, "127.0.0.1", 0},
        RouteRow{"proxy_list_exception", "[bypass_all]\n[proxy_list]\n127.0.0.1\n", 1, "127.0.0.1", 4},
        RouteRow{"white_list_alias", "[bypass_all]\n[white_list]\n127.0.0.0/24\n", 1, "127.0.0.1", 4},
        RouteRow{"host_pattern_bypass", "[proxy_all]\n[bypass_list]\n^local\\w+$\n", 3, "localhost", 0},
        RouteRow{"black_list_alias", "[accept_all]\n[black_list]\nocalhos\n", 3, "localhost", 0},
        RouteRow{"name_goes_to_node_unresolved", "[proxy_all]\n[bypass_list]\n127.0.0.0/8\n::1\n", 3, "localhost", 4},
        RouteRow{"name_on_proxy_list", "[bypass_all]\n[proxy_list]\nlocalhost\n", 3, "localhost", 4},
        RouteRow{"name_resolving_to_proxy_address", "[bypass_all]\n[proxy_list]\n127.0.0.0/8\n::1\n", 3, "localhost", 4},
        RouteRow{"outbound_block", "[proxy_all]\n[bypass_list]\n127.0.0.0/8\n[outbound_block_list]\n127.0.0.1\n", 1,
                 "127.0.0.1", 2},
        RouteRow{"crlf_lines", "[proxy_all]\r\n[bypass_list]\r\n127.0.0.1/32\r\n", 1, "127.0.0.1", 0},
        // Other spellings of a blocked host or address are blocked too.
        RouteRow{"trailing_dot_blocked", "[bypass_all]\n[outbound_block_list]\n^localhost$\n", 3, "localhost.", 2},
        RouteRow{"trailing_dot_bypassed", "[proxy_all]\n[bypass_list]\n^localhost$\n", 3, "localhost.", 0},
        RouteRow{"short_ipv4_name_blocked", "[proxy_all]\n[outbound_block_list]\n127.0.0.0/8\n", 3, "127.1", 2},
        RouteRow{"hex_ipv4_name_bypassed", "[proxy_all]\n[bypass_list]\n127.0.0.0/8\n", 3, "0x7f.0.0.1", 0},
        RouteRow{"integer_ipv4_name_blocked", "[proxy_all]\n[outbound_block_list]\n127.0.0.0/8\n", 3, "2130706433", 2},
        RouteRow{"ipv4_compatible_blocked", "[proxy_all]\n[outbound_block_list]\n127.0.0.0/8\n", 4, "::127.0.0.1", 2},
        // A block rule wins over a bypass rule, also when the bypass rule names the host and
        // the block rule its address; a proxy rule wins so too.
        RouteRow{"bypass_host_blocked_address", "[proxy_all]\n[bypass_list]\n^localhost$\n[outbound_block_list]\n127.0.0.0/8\n::1\n",
                 3, "localhost", 2},
        RouteRow{"bypass_host_proxy_address", "[proxy_all]\n[bypass_list]\n^localhost$\n[proxy_list]\n127.0.0.0/8\n::1\n", 3,
                 "localhost", 4}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- hostile and unlucky clients ----

struct HostileRow {
    const char *name;
    std::string send;
    std::string expect; // the whole answer before the tunnel closes
};

class HostileSocks : public TunnelWithNode, public ::testing::WithParamInterface<HostileRow> {};

TEST_P(HostileSocks, IsAnsweredAndClosedAndTheTunnelServesOn)
{
    Tunnel tunnel(options(), dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    std::string send = GetParam().send;
    // "SELF" stands for the tunnel's own port, known only now.
    if (const auto at = send.find("SELF"); at != std::string::npos)
        send.replace(at, 4, std::string{char(tunnel.port() >> 8), char(tunnel.port() & 0xff)});
    ASSERT_TRUE(sendAll(c.fd, send.data(), send.size()));
    std::string answer(GetParam().expect.size(), '\0');
    if (!answer.empty()) {
        ASSERT_TRUE(recvAll(c.fd, answer.data(), answer.size()));
    }
    EXPECT_EQ(answer, GetParam().expect);
    size_t extra = 0;
    EXPECT_TRUE(waitClosed(c.fd, 30000, &extra));
    EXPECT_EQ(extra, 0u) << "more than the expected answer";
    Fd ok(connectTcp("127.0.0.1", tunnel.port()));
    ASSERT_EQ(socksConnect(ok.fd, 1, "127.0.0.1", echo.port()), 0);
    EXPECT_TRUE(echoes(ok.fd, 1000));
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(
    Rows, HostileSocks,
    ::testing::Values(
        HostileRow{"socks4_greeting", "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s, ""},
        HostileRow{"no_methods", "\x05\x00"s, ""},
        HostileRow{"only_password_auth", "\x05\x01\x02"s, "\x05\xff"s},
        HostileRow{"bind_command", "\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, "\x05\x00\x05\x07\x00\x01\0\0\0\0\0\0"s},
        HostileRow{"unknown_command", "\x05\x01\x00\x05\x09\x00\x01\x7f\x00\x00\x01\x00\x50"s, "\x05\x00\x05\x07\x00\x01\0\0\0\0\0\0"s},
        HostileRow{"unknown_address_type", "\x05\x01\x00\x05\x01\x00\x07\x7f\x00\x00\x01\x00\x50"s, "\x05\x00\x05\x08\x00\x01\0\0\0\0\0\0"s},
        HostileRow{"empty_name", "\x05\x01\x00\x05\x01\x00\x03\x00\x00\x50"s, "\x05\x00\x05\x01\x00\x01\0\0\0\0\0\0"s},
        HostileRow{"name_with_nul", "\x05\x01\x00\x05\x01\x00\x03\x03\x61\x00\x62\x00\x50"s, "\x05\x00\x05\x01\x00\x01\0\0\0\0\0\0"s},
        HostileRow{"bad_reserved_byte", "\x05\x01\x00\x05\x01\x01\x01\x7f\x00\x00\x01\x00\x50"s, "\x05\x00\x05\x01\x00\x01\0\0\0\0\0\0"s},
        HostileRow{"own_listener", "\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01SELF"s, "\x05\x00\x05\x02\x00\x01\0\0\0\0\0\0"s},
        HostileRow{"own_listener_by_name", "\x05\x01\x00\x05\x01\x00\x03\x09\x31\x32\x37\x2e\x30\x2e\x30\x2e\x31SELF"s,
                   "\x05\x00\x05\x02\x00\x01\0\0\0\0\0\0"s},
        HostileRow{"methods_without_no_auth", std::string(700, '\x05'), "\x05\xff"s},
        HostileRow{"garbage_request", "\x05\x01\x00"s + std::string(700, '\xff'), "\x05\x00\x05\x01\x00\x01\0\0\0\0\0\0"s}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TunnelWithNode, ThousandConcurrentConnectionsAllCarryAndTheTunnelServesOn)
{
    // Two descriptors per connection here, two in the tunnel, two in the node.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, 3000u) << "the descriptor limit is too low for this test";
    Tunnel tunnel(options(), dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    constexpr int kConnections = 1000;
    std::vector<std::unique_ptr<Fd>> conns;
    for (int i = 0; i < kConnections; ++i) {
        conns.push_back(std::make_unique<Fd>(connectTcp("127.0.0.1", tunnel.port())));
        ASSERT_EQ(socksConnect(conns.back()->fd, 1, "127.0.0.1", echo.port()), 0) << "connection " << i;
    }
    // All open at once; each carries its own bytes.
    for (int i = 0; i < kConnections; ++i) {
        const std::string msg = "connection " + std::to_string(i);
        ASSERT_TRUE(sendAll(conns[size_t(i)]->fd, msg.data(), msg.size()));
    }
    for (int i = 0; i < kConnections; ++i) {
        const std::string msg = "connection " + std::to_string(i);
        std::string back(msg.size(), '\0');
        ASSERT_TRUE(recvAll(conns[size_t(i)]->fd, back.data(), back.size())) << i;
        ASSERT_EQ(back, msg);
    }
    conns.clear();
    Fd after(connectTcp("127.0.0.1", tunnel.port()));
    ASSERT_EQ(socksConnect(after.fd, 1, "127.0.0.1", echo.port()), 0);
    EXPECT_TRUE(echoes(after.fd, 1000));
}

// ---- UDP ASSOCIATE ----

namespace {

// Asks for an association; gives the relay's port (on 127.0.0.1), 0 on failure.
uint16_t associate(int control)
{
    const uint8_t greeting[3] = {5, 1, 0};
    uint8_t answer[2];
    const uint8_t request[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    uint8_t reply[10];
    if (!sendAll(control, greeting, 3) || !recvAll(control, answer, 2) || !sendAll(control, request, 10)
        || !recvAll(control, reply, 10) || reply[1] != 0 || reply[3] != 1)
        return 0;
    return uint16_t((reply[8] << 8) | reply[9]);
}

std::string udpRequest(uint16_t port, const std::string &payload)
{
    std::string d{"\0\0\0\x01\x7f\0\0\x01"s};
    d += char(port >> 8);
    d += char(port & 0xff);
    return d + payload;
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Sends and waits for the relayed answer; empty when none came within the guard.
std::string roundTrip(int fd, uint16_t relay, const std::string &datagram, int guardMs = 5000)
{
    const auto to = loopback(relay);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    setRecvTimeout(fd, guardMs);
    char buf[70000];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

} // namespace

class UdpThroughTunnel : public TunnelWithNode, public ::testing::WithParamInterface<const char *> {};

TEST_P(UdpThroughTunnel, DatagramsReachTheEchoAndComeBackWithTheirHeader)
{
    UdpEcho udpEcho;
    auto o = options();
    o.acl = GetParam();
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd control(connectTcp("127.0.0.1", tunnel.port()));
    const uint16_t relay = associate(control.fd);
    ASSERT_NE(relay, 0);
    Fd client(udpSocket(nullptr));
    // ss-server reads a reply into about 2.7 kB unless given "--mtu"; stay below that.
    for (const size_t size : {size_t(1), size_t(1400), size_t(2500)}) {
        const std::string payload = std::string(size, 'u') + std::to_string(size);
        const std::string sent = udpRequest(udpEcho.port(), payload);
        const std::string back = roundTrip(client.fd, relay, sent);
        EXPECT_TRUE(back == sent) << "sent " << sent.size() << " bytes, got back " << back.size();
    }
    // Another sender, even on this machine, is not the client that asked: dropped.
    Fd stranger(udpSocket(nullptr));
    EXPECT_EQ(roundTrip(stranger.fd, relay, udpRequest(udpEcho.port(), "stranger"), 300), "");
    // The association ends with its control connection.
    ::shutdown(control.fd, SHUT_RDWR);
    EXPECT_EQ(roundTrip(client.fd, relay, udpRequest(udpEcho.port(), "after"), 300), "");
}

INSTANTIATE_TEST_SUITE_P(Routes, UdpThroughTunnel,
                         ::testing::Values("[proxy_all]\n", "[proxy_all]\n[bypass_list]\n127.0.0.1\n"),
                         [](const auto &info) { return info.index == 0 ? "ThroughNode" : "Bypassed"; });

// A burst, as a game or a video call sends: datagrams are read and sent many per system
// call, and one whose name must first be looked up holds back those behind it without
// losing them.
TEST_P(UdpThroughTunnel, ABurstComesBackWholeIncludingDatagramsByName)
{
    UdpEcho udpEcho;
    auto o = options();
    o.acl = std::string(GetParam()) + "localhost\n";
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd control(connectTcp("127.0.0.1", tunnel.port()));
    const uint16_t relay = associate(control.fd);
    ASSERT_NE(relay, 0);
    Fd client(udpSocket(nullptr));
    const auto to = loopback(relay);
    // A first datagram makes the association this socket's.
    ASSERT_EQ(roundTrip(client.fd, relay, udpRequest(udpEcho.port(), "first")), udpRequest(udpEcho.port(), "first"));
    std::multiset<std::string> sent, back;
    const bool bypassed = std::string(GetParam()).find("bypass") != std::string::npos;
    for (int i = 0; i < 40; ++i) {
        const std::string payload = std::to_string(i) + ":" + std::string(size_t(i * 61 % 2400), char('a' + i % 26));
        std::string d;
        if (bypassed && i % 10 == 3) {
            // By name: the bypass rule names the host, so it is looked up here.
            d = "\0\0\0\x03\x09localhost"s;
            d += char(udpEcho.port() >> 8);
            d += char(udpEcho.port() & 0xff);
            d += payload;
        } else {
            d = udpRequest(udpEcho.port(), payload);
        }
        sent.insert(payload);
        ASSERT_EQ(::sendto(client.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
                  ssize_t(d.size()));
    }
    setRecvTimeout(client.fd, 5000);
    for (size_t i = 0; i < sent.size(); ++i) {
        char buf[70000];
        const ssize_t n = ::recv(client.fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << "only " << back.size() << " of " << sent.size() << " came back";
        // Answers carry the echo's address as the sender: ten bytes of header for IPv4, 22
        // for IPv6 (a name may have been looked up as ::1).
        ASSERT_GE(n, 10);
        const size_t header = buf[3] == 4 ? 22 : 10;
        ASSERT_GE(size_t(n), header);
        back.insert(std::string(buf + header, size_t(n) - header));
    }
    EXPECT_EQ(back, sent);
}

TEST_F(TunnelWithNode, UdpAssociationLivesAsLongAsItsConnectionThroughSilence)
{
    UdpEcho udpEcho;
    auto o = options();
    o.udpTimeout = 1;
    o.idleTimeout = 1;
    o.connectTimeout = 1;
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd control(connectTcp("127.0.0.1", tunnel.port()));
    const uint16_t relay = associate(control.fd);
    ASSERT_NE(relay, 0);
    Fd client(udpSocket(nullptr));
    const std::string first = udpRequest(udpEcho.port(), "first");
    ASSERT_EQ(roundTrip(client.fd, relay, first), first);
    // Silent for several of every time-out the tunnel has; the connection stays open.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string later = udpRequest(udpEcho.port(), "later");
    EXPECT_EQ(roundTrip(client.fd, relay, later), later);
    char probe = 0;
    EXPECT_EQ(::recv(control.fd, &probe, 1, MSG_DONTWAIT), -1) << "the control connection was closed";
}

TEST_F(TunnelWithNode, UdpAssociationWithoutItsSenderIsTakenByItsClientNotAnotherProgram)
{
    // The client announces 0.0.0.0:0 (it does not know its sender yet). Another program
    // on the machine writes to the relay first, and stays; the association must still be
    // the client's, whose datagrams come after.
    UdpEcho udpEcho;
    Tunnel tunnel(options(), dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd control(connectTcp("127.0.0.1", tunnel.port()));
    const uint16_t relay = associate(control.fd); // announces 0.0.0.0:0
    ASSERT_NE(relay, 0);
    char header[64];
    std::snprintf(header, sizeof header, "\\x00\\x00\\x00\\x01\\x7f\\x00\\x00\\x01\\x%02x\\x%02x", udpEcho.port() >> 8,
                  udpEcho.port() & 0xff);
    Process stranger({findProgram("bash"), "-c",
                      "exec 3>/dev/udp/127.0.0.1/" + std::to_string(relay) + "; printf '" + header
                          + "stranger' >&3; echo sent; exec sleep 30"},
                     dir.path() + "/stranger.log");
    ASSERT_TRUE(until([&] { return readFile(dir.path() + "/stranger.log").find("sent") != std::string::npos; }, 10000));
    Fd client(udpSocket(nullptr));
    const std::string sent = udpRequest(udpEcho.port(), "client");
    std::string back;
    // The tunnel looks at who sends at most every 100 ms: the client sends again until heard.
    for (int i = 0; i < 50 && back != sent; ++i)
        back = roundTrip(client.fd, relay, sent, 200);
    EXPECT_EQ(back, sent);
}

TEST(TunnelUdpDirect, OneAssociationReachesTargetsOfBothFamilies)
{
    // A UDP echo on ::1 beside the one on 127.0.0.1.
    const int v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Fd v6Holder(v6);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(v6, reinterpret_cast<sockaddr *>(&a6), sizeof a6), 0);
    socklen_t len = sizeof a6;
    ::getsockname(v6, reinterpret_cast<sockaddr *>(&a6), &len);
    const uint16_t v6Port = ntohs(a6.sin6_port);
    std::thread echo6([v6] {
        char buf[2048];
        for (int i = 0; i < 2; ++i) {
            setRecvTimeout(v6, 10000);
            sockaddr_in6 from{};
            socklen_t n = sizeof from;
            const ssize_t r = ::recvfrom(v6, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &n);
            if (r < 0)
                return;
            ::sendto(v6, buf, size_t(r), 0, reinterpret_cast<sockaddr *>(&from), n);
        }
    });
    UdpEcho udpEcho;
    TempDir dir;
    TunnelOptions o;
    o.serverPort = 9; // everything is bypassed
    o.acl = "[bypass_all]\n";
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd control(connectTcp("127.0.0.1", tunnel.port()));
    const uint16_t relay = associate(control.fd);
    ASSERT_NE(relay, 0);
    Fd client(udpSocket(nullptr));
    std::string toV6 = "\0\0\0\x04"s + std::string(15, '\0') + "\x01"s;
    toV6 += char(v6Port >> 8);
    toV6 += char(v6Port & 0xff);
    const std::string toV4 = udpRequest(udpEcho.port(), "four");
    EXPECT_EQ(roundTrip(client.fd, relay, toV4), toV4);
    EXPECT_EQ(roundTrip(client.fd, relay, toV6 + "six"), toV6 + "six");
    EXPECT_EQ(roundTrip(client.fd, relay, toV4), toV4);
    EXPECT_EQ(roundTrip(client.fd, relay, toV6 + "six again"), toV6 + "six again");
    echo6.join();
}

TEST(TunnelBind, ConnectionsLeaveFromBindIfaddress)
{
    // A listener that notes who connected: a bypassed connection must come from the
    // configured local address, not from whatever the routing table would pick.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t n = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n);
    const uint16_t port = ntohs(a.sin_port);

    for (const char *source : {"127.0.0.3", "127.0.0.1"}) {
        SCOPED_TRACE(source);
        TempDir dir;
        TunnelOptions o;
        o.serverPort = 9; // never used: everything is bypassed
        o.acl = "[bypass_all]\n";
        o.bindIfaddress = source;
        Tunnel tunnel(o, dir);
        ASSERT_TRUE(tunnel.ready()) << tunnel.output();
        Fd c(connectTcp("127.0.0.1", tunnel.port()));
        ASSERT_EQ(socksConnect(c.fd, 1, "127.0.0.1", port), 0);
        sockaddr_in peer{};
        socklen_t pn = sizeof peer;
        Fd accepted(::accept(listener, reinterpret_cast<sockaddr *>(&peer), &pn));
        ASSERT_GE(accepted.fd, 0);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, source);
    }
    ::close(listener);
}
