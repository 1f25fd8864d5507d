// tarnfly-tunnel against a ShadowsocksR node (tarnfly-ssr-node) on loopback, for every
// protocol with a spread of ciphers and both forms of protocol_param: plain HTTP to a real
// origin through the HTTP proxy, a large SOCKS5 transfer both ways, and UDP; a node that
// speaks another protocol or key carries nothing.
#include "TunnelHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace tunneltest;
using namespace std::string_literals;

namespace {

// A SOCKS5 no-auth greeting, then UDP ASSOCIATE (command 3) with an IPv4 address of zeros. Returns
// the relay port from reply bytes 8 and 9 in big-endian order, or 0 on any failure, including a
// non-zero reply code or a non-IPv4 address.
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
    // The s suffix keeps the embedded zero bytes. Without it, the string would stop at the first
    // "\0". The header is two reserved bytes, fragment 0, type 1 and 127.0.0.1.
    std::string d{"\0\0\0\x01\x7f\0\0\x01"s};
    // The port goes high byte first: 5353 gives 0x14 then 0xE9.
    d += char(port >> 8);
    d += char(port & 0xff);
    return d + payload;
}

std::string roundTrip(int fd, uint16_t relay, const std::string &datagram, int guardMs = 5000)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relay);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    setRecvTimeout(fd, guardMs);
    char buf[70000];
    // The buffer exceeds any UDP payload. A timeout or error gives an empty string, which then
    // fails the comparison.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

struct Row {
    const char *protocol;
    const char *method;
    const char *param; // the tunnel's protocol_param; "id:key" makes the node multi-user
};

std::string rowName(const ::testing::TestParamInfo<Row> &info)
{
    // Characters other than letters and digits become underscores. For example, auth_chain_a with
    // salsa20 and a user gives "auth_chain_a_salsa20_user", and aes-256-cfb becomes "aes_256_cfb".
    std::string name = std::string(info.param.protocol) + "_" + info.param.method + (*info.param.param ? "_user" : "");
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

} // namespace

class SsrNodeRows : public ::testing::TestWithParam<Row> {};

TEST_P(SsrNodeRows, HttpSocksAndUdpThroughTheNode)
{
    const Row &row = GetParam();
    TempDir dir;
    SsrNodeOptions n;
    n.method = row.method;
    n.password = "node-Pass-1";
    n.protocol = row.protocol;
    const std::string param = row.param;
    if (const auto colon = param.find(':'); colon != std::string::npos)
        n.users = {{uint32_t(std::stoul(param.substr(0, colon))), param.substr(colon + 1)}, {99, "someone-else"}};
    SsrNode node(n, dir);
    ASSERT_TRUE(node.ok());
    TunnelOptions o;
    o.method = row.method;
    o.password = "node-Pass-1";
    o.protocol = row.protocol;
    o.protocolParam = row.param;
    o.serverPort = node.port();
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();

    // Plain HTTP through the proxy port, by name: the origin sees the request as sent.
    HttpOrigin origin;
    {
        Fd c(connectTcp("127.0.0.1", tunnel.port()));
        const std::string body(70000, 'b');
        // The target is given by name in an absolute URI, so the node itself resolves it, as its
        // log is checked to show.
        const std::string request = "POST http://localhost:" + std::to_string(origin.port())
            + "/form HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_TRUE(sendAll(c.fd, request.data(), request.size()));
        bool closed = false;
        const std::string answer = recvUntilClosed(c.fd, &closed);
        EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer.substr(0, 200);
        EXPECT_NE(answer.find("POST /form HTTP/1.1"), std::string::npos);
        EXPECT_NE(answer.find(body), std::string::npos) << "the body did not arrive whole";
        EXPECT_TRUE(closed);
    }
    // The node's log must show the connection made by name.
    EXPECT_NE(node.log().find("connect to localhost:" + std::to_string(origin.port())), std::string::npos) << node.log();

    // A SOCKS5 connection carrying megabytes both ways.
    EchoServer echo;
    {
        Fd c(connectTcp("127.0.0.1", tunnel.port()));
        ASSERT_EQ(socksConnect(c.fd, 1, "127.0.0.1", echo.port()), 0);
        EXPECT_TRUE(echoes(c.fd, 3 * 1024 * 1024 + 17, 11));
        EXPECT_TRUE(echoes(c.fd, 1, 12));
    }

    // Datagrams, small and large, come back with their header.
    UdpEcho udpEcho;
    Fd control(connectTcp("127.0.0.1", tunnel.port()));
    // 0 means the associate exchange failed.
    const uint16_t relay = associate(control.fd);
    ASSERT_NE(relay, 0);
    Fd client(udpSocket(nullptr));
    // The payload is size 'u' characters plus the size in decimal, so the largest datagram is 8004
    // bytes plus the 10-byte header.
    for (const size_t size : {size_t(1), size_t(1400), size_t(8000)}) {
        const std::string sent = udpRequest(udpEcho.port(), std::string(size, 'u') + std::to_string(size));
        EXPECT_EQ(roundTrip(client.fd, relay, sent), sent) << size << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, SsrNodeRows,
    ::testing::Values(Row{"origin", "aes-256-cfb", ""}, Row{"auth_sha1_v4", "aes-128-ctr", ""},
                      Row{"auth_sha1_v4", "chacha20", ""}, Row{"auth_aes128_md5", "aes-256-cfb", ""},
                      Row{"auth_aes128_md5", "rc4-md5", "7:user-seven"}, Row{"auth_aes128_sha1", "chacha20-ietf", ""},
                      Row{"auth_aes128_sha1", "camellia-128-cfb", "12:user:twelve"},
                      Row{"auth_chain_a", "aes-128-cfb", ""}, Row{"auth_chain_a", "salsa20", "3:user-three"},
                      Row{"auth_chain_b", "aes-192-ctr", ""}, Row{"auth_chain_b", "bf-cfb", ""}),
    rowName);

struct Mismatch {
    const char *name;
    const char *nodeProtocol;
    const char *tunnelProtocol;
    const char *tunnelPassword;
    const char *tunnelParam;
};

class SsrNodeRefuses : public ::testing::TestWithParam<Mismatch> {};

// The node refuses a client whose protocol, key or user is not its own: the tunnel's
// client gets nothing from the target and its connection ends.
TEST_P(SsrNodeRefuses, AClientThatIsNotItsOwn)
{
    const Mismatch &m = GetParam();
    TempDir dir;
    SsrNodeOptions n;
    n.password = "right-pass";
    n.protocol = m.nodeProtocol;
    // The node knows only user 7 with its key. The rows vary the tunnel's id, key, password or
    // protocol against this.
    n.users = {{7, "user-seven"}};
    SsrNode node(n, dir);
    ASSERT_TRUE(node.ok());
    TunnelOptions o;
    o.password = m.tunnelPassword;
    o.protocol = m.tunnelProtocol;
    o.protocolParam = m.tunnelParam;
    o.serverPort = node.port();
    // A short idle timeout lets the tunnel close the connection well within the 30-second wait
    // below.
    o.idleTimeout = 5;
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    EchoServer echo;
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    ASSERT_EQ(socksConnect(c.fd, 1, "127.0.0.1", echo.port()), 0);
    const std::string hello = "hello";
    ASSERT_TRUE(sendAll(c.fd, hello.data(), hello.size()));
    size_t received = 0;
    EXPECT_TRUE(waitClosed(c.fd, 30000, &received));
    EXPECT_EQ(received, 0u);
    // The echo server never saw a connection, so nothing reached the target.
    EXPECT_EQ(echo.accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SsrNodeRefuses,
    ::testing::Values(Mismatch{"WrongPassword", "auth_chain_a", "auth_chain_a", "wrong-pass", "7:user-seven"},
                      Mismatch{"UnknownUser", "auth_aes128_md5", "auth_aes128_md5", "right-pass", "8:user-seven"},
                      Mismatch{"WrongUserKey", "auth_chain_b", "auth_chain_b", "right-pass", "7:not-the-key"},
                      Mismatch{"OtherProtocol", "auth_aes128_sha1", "auth_aes128_md5", "right-pass", "7:user-seven"},
                      Mismatch{"ClassicClient", "auth_sha1_v4", "origin", "right-pass", ""}),
    [](const auto &info) { return std::string(info.param.name); });
