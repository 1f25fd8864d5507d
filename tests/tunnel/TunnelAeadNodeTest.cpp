// The AEAD ciphers end to end: tarnfly-tunnel against Debian's ss-server for every AEAD
// method over UDP (TCP is in the cipher table of TunnelProcessTest.cpp), and against a
// node that answers with bytes no honest node sends, where the tunnel must end the
// connection without handing on a byte of the bad chunk, and serve on.
#include "Aead.h"
#include "Cipher.h"
#include "TunnelHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace tunneltest;
using namespace std::string_literals;
namespace tt = tarnfly::tunnel;

namespace {

// Test parameter names may not contain '-', so "aes-256-gcm" becomes "aes_256_gcm".
std::string dashless(std::string n)
{
    for (auto &c : n)
        if (c == '-')
            c = '_';
    return n;
}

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

// The datagram goes to the relay on loopback, and the call waits up to guardMs for the answer. On
// a timeout or error it returns an empty string. The buffer is larger than any UDP datagram.
std::string roundTrip(int fd, uint16_t relay, const std::string &datagram, int guardMs = 5000)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relay);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    setRecvTimeout(fd, guardMs);
    char buf[70000];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

} // namespace

// Each instance is one AEAD method name from the tunnel's own table.
class AeadUdpInterop : public ::testing::TestWithParam<std::string_view> {};

TEST_P(AeadUdpInterop, DatagramsGoThroughSsServerAndBack)
{
    const std::string method(GetParam());
    TempDir dir;
    SsServer node(method, "aead-udp-pass", dir);
    ASSERT_TRUE(node.ok());
    UdpEcho udpEcho;
    TunnelOptions o;
    o.method = method;
    o.password = "aead-udp-pass";
    o.serverPort = node.port();
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd control(connectTcp("127.0.0.1", tunnel.port()));
    const uint16_t relay = associate(control.fd);
    ASSERT_NE(relay, 0);
    Fd client(udpSocket(nullptr));
    // Sizes 1, 1400 and 2500 are tried, with the size appended, so each payload differs and a
    // mixed-up answer would not match.
    for (const size_t size : {size_t(1), size_t(1400), size_t(2500)}) {
        std::string d{"\0\0\0\x01\x7f\0\0\x01"s};
        d += char(udpEcho.port() >> 8);
        d += char(udpEcho.port() & 0xff);
        d += std::string(size, 'a') + std::to_string(size);
        const std::string back = roundTrip(client.fd, relay, d);
        EXPECT_TRUE(back == d) << "sent " << d.size() << " bytes, got back " << back.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Aead, AeadUdpInterop, ::testing::ValuesIn(tt::aeadNames()),
                         [](const auto &info) { return dashless(std::string(info.param)); });

// ---- a node that sends what it should not ----

namespace {

// Seals chunks as a node would, with the node's own salt.
struct NodeSide {
    // The method and key match what the tunnel derives from the same password.
    const tt::AeadInfo &method;
    std::vector<uint8_t> key;
    // The bytes the fake node will send start with a salt of keyLength bytes, all 0x5a.
    std::vector<uint8_t> wire;
    std::unique_ptr<tt::AeadCipher> cipher;
    NodeSide(const tt::AeadInfo &m, const std::string &password)
        : method(m), key(tt::keyFromPassword(password, m.keyLength)), wire(m.keyLength, 0x5a),
          cipher(std::make_unique<tt::AeadCipher>(m, key, wire.data()))
    {
    }
    // A chunk appends a sealed two-byte big-endian length and then the sealed payload, each
    // followed by a tag. "declared" need not equal payload.size(), which lets a row claim a length
    // the payload does not match.
    void chunk(uint16_t declared, const std::string &payload)
    {
        const size_t at = wire.size();
        wire.resize(at + 2 + tt::kAeadTag + payload.size() + tt::kAeadTag);
        const uint8_t length[2] = {uint8_t(declared >> 8), uint8_t(declared)};
        cipher->seal(length, 2, wire.data() + at);
        cipher->seal(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), wire.data() + at + 2 + tt::kAeadTag);
    }
};

} // namespace

struct BadAnswer {
    const char *name;
    std::function<void(NodeSide &)> spoil; // after a good chunk "good"
    bool cut;                              // the node then closes mid-chunk instead of holding on
};

// Each row makes a fake aes-256-gcm node answer one good chunk followed by a spoiled one.
class AeadHostileNode : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(AeadHostileNode, EndsTheConnectionAfterTheGoodBytesAndServesOn)
{
    const tt::AeadInfo *method = tt::findAead("aes-256-gcm");
    ASSERT_NE(method, nullptr);
    uint16_t nodePort = 0;
    // This listener plays the node; its port goes into the tunnel's options.
    Fd listener(tcpListener(8, &nodePort));
    TempDir dir;
    TunnelOptions o;
    o.method = "aes-256-gcm";
    o.password = "hostile-node";
    o.serverPort = nodePort;
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();

    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    // The destination port is only carried to the fake node, which never connects onward.
    ASSERT_EQ(socksConnect(c.fd, 1, "127.0.0.1", 9), 0);
    // The early "hi" should travel in the first request chunk together with the address header.
    ASSERT_TRUE(sendAll(c.fd, "hi", 2));
    Fd n(::accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(n.fd, 0);
    // The request arrives sealed: salt, then at least one chunk the node can open.
    std::vector<uint8_t> request(method->keyLength + 2 + tt::kAeadTag);
    ASSERT_TRUE(recvAll(n.fd, request.data(), request.size()));
    {
        // A key length of 32 is used because the method is aes-256-gcm.
        tt::AeadCipher opener(*method, tt::keyFromPassword("hostile-node", 32), request.data());
        uint8_t length[2];
        ASSERT_TRUE(opener.open(request.data() + method->keyLength, 2, length));
        EXPECT_GT((length[0] << 8) | length[1], 2); // address header and the early "hi"
    }
    NodeSide node(*method, "hostile-node");
    node.chunk(4, "good");
    GetParam().spoil(node);
    ASSERT_TRUE(sendAll(n.fd, node.wire.data(), node.wire.size()));
    // For the truncated row, the node's write side is closed, so the tunnel sees the stream end
    // partway through a chunk.
    if (GetParam().cut)
        ::shutdown(n.fd, SHUT_WR);

    size_t received = 0;
    std::string got(4, '\0');
    ASSERT_TRUE(recvAll(c.fd, got.data(), 4));
    EXPECT_EQ(got, "good");
    // The connection must close after exactly the four good bytes. "received" counts anything more
    // that arrives before the close.
    EXPECT_TRUE(waitClosed(c.fd, 30000, &received)); // long before the 30 s idle time-out
    EXPECT_EQ(received, 0u) << "bytes of the bad chunk reached the client";

    // The tunnel serves on.
    Fd again(connectTcp("127.0.0.1", tunnel.port()));
    // After ending the bad connection, the tunnel must still accept a new SOCKS request.
    EXPECT_EQ(socksConnect(again.fd, 1, "127.0.0.1", 9), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AeadHostileNode,
    ::testing::Values(BadAnswer{"tampered_tag",
                                [](NodeSide &n) {
                                    // Flipping a bit in the last byte spoils the payload tag, so
                                    // that chunk must fail to open.
                                    n.chunk(5, "forge");
                                    n.wire.back() ^= 1;
                                },
                                false},
                      BadAnswer{"length_over_0x3fff", [](NodeSide &n) { n.chunk(0x4000, std::string(0x4000, 'L')); }, false},
                      BadAnswer{"truncated_chunk",
                                [](NodeSide &n) {
                                    n.chunk(100, std::string(100, 'T'));
                                    // Cutting 30 bytes leaves this chunk's payload and tag
                                    // incomplete before the node closes.
                                    n.wire.resize(n.wire.size() - 30);
                                },
                                true}),
    [](const auto &info) { return std::string(info.param.name); });
