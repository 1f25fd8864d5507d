// tarnfly-tunnel against tarnfly-ssr-node with every obfuscation under every protocol:
// megabytes both ways, a second connection (the TLS ticket and the client id come again;
// the node must not take it for a replay), and obfs_param's host lists. A node whose
// obfuscation the client does not speak, or one that serves other hosts, carries nothing;
// a "_compatible" node carries a client without the obfuscation.
#include "TunnelHarness.h"

#include <gtest/gtest.h>

using namespace tunneltest;

namespace {

struct ObfsNodeRow {
    const char *protocol;
    const char *obfs;
    const char *method;
    const char *obfsParam;
};

std::string rowName(const ::testing::TestParamInfo<ObfsNodeRow> &info)
{
    std::string name = std::string(info.param.protocol) + "_" + info.param.obfs + (*info.param.obfsParam ? "_hosts" : "");
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

std::vector<ObfsNodeRow> rows()
{
    const char *protocols[] = {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};
    const char *obfses[] = {"http_simple", "http_simple_compatible", "http_post", "http_post_compatible",
                            "random_head", "random_head_compatible", "tls1.2_ticket_auth", "tls1.2_ticket_auth_compatible"};
    // A spread of ciphers, "none" where the protocol seals the payload itself.
    const char *methods[] = {"aes-256-cfb", "chacha20-ietf", "rc4-md5", "aes-128-ctr", "none", "none"};
    std::vector<ObfsNodeRow> out;
    for (size_t p = 0; p < std::size(protocols); ++p)
        for (const char *o : obfses)
            out.push_back(ObfsNodeRow{protocols[p], o, methods[p], ""});
    // Host lists: the client presents one of them, the node serves them all.
    out.push_back(ObfsNodeRow{"auth_aes128_md5", "http_simple", "aes-256-cfb", "cdn.example.com,img.example.com"});
    out.push_back(ObfsNodeRow{"auth_chain_a", "http_post", "none", "a.example.net, b.example.net"});
    out.push_back(ObfsNodeRow{"auth_chain_a", "tls1.2_ticket_auth", "none", "cdn.example.com,img.example.com"});
    return out;
}

} // namespace

class ObfsNodeRows : public ::testing::TestWithParam<ObfsNodeRow> {};

TEST_P(ObfsNodeRows, CarriesBothWaysOnSeveralConnections)
{
    const ObfsNodeRow &row = GetParam();
    TempDir dir;
    SsrNodeOptions n;
    n.method = row.method;
    n.password = "obfs-Node-1";
    n.protocol = row.protocol;
    n.obfs = row.obfs;
    n.obfsParam = row.obfsParam;
    SsrNode node(n, dir);
    ASSERT_TRUE(node.ok());
    TunnelOptions o;
    o.method = row.method;
    o.password = "obfs-Node-1";
    o.protocol = row.protocol;
    o.obfs = row.obfs;
    o.obfsParam = row.obfsParam;
    o.serverPort = node.port();
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    EchoServer echo;
    for (int connection = 0; connection < 3; ++connection) {
        SCOPED_TRACE(connection);
        Fd c(connectTcp("127.0.0.1", tunnel.port()));
        ASSERT_EQ(socksConnect(c.fd, connection == 1 ? 3 : 1, connection == 1 ? "localhost" : "127.0.0.1", echo.port()), 0);
        // The first bytes in one small write (an HTTP head or TLS hello carries them),
        // then more than a record, a chunk and a read at once.
        EXPECT_TRUE(echoes(c.fd, 5, unsigned(connection)));
        EXPECT_TRUE(echoes(c.fd, connection == 0 ? 1500000 : 100000, unsigned(connection + 7)));
    }
    EXPECT_EQ(echo.accepted(), 3);
}

INSTANTIATE_TEST_SUITE_P(ProtocolsTimesObfs, ObfsNodeRows, ::testing::ValuesIn(rows()), rowName);

namespace {
struct ObfsMismatchRow {
    const char *name;
    const char *nodeObfs, *nodeParam;
    const char *tunnelObfs, *tunnelParam;
    bool carries;
};
} // namespace

class ObfsNodeMismatch : public ::testing::TestWithParam<ObfsMismatchRow> {};

TEST_P(ObfsNodeMismatch, RefusedUnlessTheNodeIsCompatible)
{
    const ObfsMismatchRow &m = GetParam();
    TempDir dir;
    SsrNodeOptions n;
    n.password = "mismatch";
    n.protocol = "auth_aes128_md5";
    n.obfs = m.nodeObfs;
    n.obfsParam = m.nodeParam;
    SsrNode node(n, dir);
    ASSERT_TRUE(node.ok());
    TunnelOptions o;
    o.password = "mismatch";
    o.protocol = "auth_aes128_md5";
    o.obfs = m.tunnelObfs;
    o.obfsParam = m.tunnelParam;
    o.serverPort = node.port();
    o.idleTimeout = 5;
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    EchoServer echo;
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    ASSERT_EQ(socksConnect(c.fd, 1, "127.0.0.1", echo.port()), 0);
    if (m.carries) {
        EXPECT_TRUE(echoes(c.fd, 50000, 3));
        return;
    }
    const std::string hello = "hello";
    ASSERT_TRUE(sendAll(c.fd, hello.data(), hello.size()));
    size_t received = 0;
    EXPECT_TRUE(waitClosed(c.fd, 30000, &received));
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(echo.accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ObfsNodeMismatch,
    ::testing::Values(ObfsMismatchRow{"PlainClientStrictTls", "tls1.2_ticket_auth", "", "plain", "", false},
                      ObfsMismatchRow{"PlainClientCompatibleTls", "tls1.2_ticket_auth_compatible", "", "plain", "", true},
                      ObfsMismatchRow{"PlainClientStrictRandomHead", "random_head", "", "plain", "", false},
                      ObfsMismatchRow{"PlainClientCompatibleHttp", "http_post_compatible", "", "plain", "", true},
                      ObfsMismatchRow{"HttpClientTlsNode", "tls1.2_ticket_auth", "", "http_simple", "", false},
                      ObfsMismatchRow{"HostTheNodeDoesNotServe", "http_simple", "cdn.example.com", "http_simple", "other.example.org",
                               false}),
    [](const auto &info) { return std::string(info.param.name); });
