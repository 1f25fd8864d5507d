// The tunnel's listening port as an HTTP proxy, against Debian's ss-server on loopback:
// CONNECT and plain requests through the node, the rule file's routes, the statistics,
// the head's deadline, and requests that are refused with a status and a closed connection.
#include "TunnelHarness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

using namespace tunneltest;
using namespace std::string_literals;

namespace {

std::string statusLine(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }

// Sends a CONNECT (and any bytes meant for the target right behind it); gives the answer's head.
std::string httpConnect(int fd, const std::string &authority, const std::string &early = {})
{
    const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n" + early;
    if (!sendAll(fd, request.data(), request.size()))
        return {};
    return recvHttpHead(fd);
}

// `text` with every "PORT" replaced by `port`.
std::string withPort(std::string text, uint16_t port)
{
    for (size_t at; (at = text.find("PORT")) != std::string::npos;)
        text.replace(at, 4, std::to_string(port));
    return text;
}

constexpr const char *kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

} // namespace

class HttpWithNode : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(node.ok()); }
    TunnelOptions options() const
    {
        TunnelOptions o;
        o.method = "chacha20-ietf";
        o.password = "http-pass";
        o.serverPort = node.port();
        return o;
    }
    TempDir dir;
    SsServer node{"chacha20-ietf", "http-pass", dir, false};
    EchoServer echo;
    HttpOrigin origin;
};

TEST_F(HttpWithNode, ConnectCarriesBothWaysByIpv4Ipv6AndName)
{
    Tunnel tunnel(options(), dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    for (const std::string host : {"127.0.0.1", "[::1]", "localhost"}) {
        SCOPED_TRACE(host);
        Fd c(connectTcp("127.0.0.1", tunnel.port()));
        // A client may send its first bytes right behind the request, before the answer.
        ASSERT_EQ(httpConnect(c.fd, host + ":" + std::to_string(echo.port()), "early"), kEstablished);
        char back[5];
        ASSERT_TRUE(recvAll(c.fd, back, sizeof back));
        EXPECT_EQ(std::string(back, sizeof back), "early");
        EXPECT_TRUE(echoes(c.fd, 200000, 5));
    }
    // The name reached the node as a name: the node resolved it, not this machine.
    EXPECT_NE(node.log().find("localhost"), std::string::npos) << node.log();
}

struct ForwardRow {
    const char *name;
    std::string send;     // "PORT" stands for the origin's port
    std::string received; // the whole request as the origin must see it
};

void PrintTo(const ForwardRow &row, std::ostream *os) { *os << row.name; }

class HttpForward : public HttpWithNode, public ::testing::WithParamInterface<ForwardRow> {};

TEST_P(HttpForward, TargetGetsOriginFormWithoutThisHopsHeadersAndTheClientTheAnswer)
{
    Tunnel tunnel(options(), dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    const std::string send = withPort(GetParam().send, origin.port());
    // The head and the start of the body in one write, the rest of the body apart.
    const size_t split = std::min(send.size(), send.find("\r\n\r\n") + 6);
    ASSERT_TRUE(sendAll(c.fd, send.data(), split));
    ASSERT_TRUE(sendAll(c.fd, send.data() + split, send.size() - split));
    bool closed = false;
    const std::string answer = recvUntilClosed(c.fd, &closed);
    const std::string received = withPort(GetParam().received, origin.port());
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(received.size())
                          + "\r\nConnection: close\r\n\r\n" + received);
    EXPECT_TRUE(closed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HttpForward,
    ::testing::Values(
        ForwardRow{"hop_by_hop_headers_removed",
                   "GET http://127.0.0.1:PORT/path?q=1 HTTP/1.1\r\nHost: elsewhere.example\r\nUser-Agent: t/1\r\n"
                   "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic c2VjcmV0\r\n"
                   "Connection: keep-alive, X-Trace\r\nX-Trace: 1\r\nKeep-Alive: 300\r\nAccept: */*\r\n\r\n",
                   "GET /path?q=1 HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nUser-Agent: t/1\r\nAccept: */*\r\n"
                   "Connection: close\r\n\r\n"},
        // Content-Length named by Connection stays: the body is relayed as it comes, and
        // the target must know where it ends.
        ForwardRow{"body_after_head_ipv6",
                   "POST http://[::1]:PORT/up HTTP/1.1\r\nContent-Length: 11\r\nConnection: Content-Length\r\n\r\n"
                   "hello world",
                   "POST /up HTTP/1.1\r\nHost: [::1]:PORT\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world"},
        ForwardRow{"name_no_path_http10", "GET http://localhost:PORT HTTP/1.0\n\n",
                   "GET / HTTP/1.0\r\nHost: localhost:PORT\r\nConnection: close\r\n\r\n"},
        // One request per connection: what follows the first (its body included) never
        // reaches its target.
        ForwardRow{"pipelined_second_request_not_relayed",
                   "GET http://127.0.0.1:PORT/one HTTP/1.1\r\n\r\nGET http://localhost:PORT/two HTTP/1.1\r\n\r\n",
                   "GET /one HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nConnection: close\r\n\r\n"},
        ForwardRow{"body_by_length_then_second_request",
                   "POST http://127.0.0.1:PORT/up HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET http://localhost:PORT/two "
                   "HTTP/1.1\r\n\r\n",
                   "POST /up HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

// An origin that keeps its connection open after an answer even when asked to close, as
// some servers do: it answers each request head with its request line as the body, until
// the client ends the connection. Records every request line it saw.
class KeepAliveOrigin {
public:
    KeepAliveOrigin()
    {
        fd_ = tcpListener(4, &port_);
        thread_ = std::thread([this] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            std::string got;
            char buf[4096];
            for (;;) {
                for (size_t end; (end = got.find("\r\n\r\n")) != std::string::npos;) {
                    const std::string line = got.substr(0, got.find("\r\n"));
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        lines_.push_back(line);
                    }
                    got.erase(0, end + 4);
                    const std::string answer =
                        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line;
                    sendAll(c, answer.data(), answer.size());
                }
                const ssize_t r = ::recv(c, buf, sizeof buf, 0);
                if (r <= 0)
                    break;
                got.append(buf, size_t(r));
            }
            ::close(c);
        });
    }
    ~KeepAliveOrigin()
    {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

} // namespace

TEST_F(HttpWithNode, SecondRequestOnAKeptConnectionNeverReachesTheFirstTarget)
{
    // A client keeps the proxy connection after its first answer and sends its next
    // request, meant for another host, on it: that request must not go to the first
    // target, and the connection ends so that the client asks again on a new one.
    Tunnel tunnel(options(), dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    KeepAliveOrigin first;
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    const std::string one = "GET http://127.0.0.1:" + std::to_string(first.port()) + "/one HTTP/1.1\r\nCookie: a=1\r\n\r\n";
    ASSERT_TRUE(sendAll(c.fd, one.data(), one.size()));
    const std::string head = recvHttpHead(c.fd);
    ASSERT_EQ(statusLine(head), "HTTP/1.1 200 OK") << head;
    const std::string line = "GET /one HTTP/1.1";
    std::string body(line.size(), '\0');
    ASSERT_TRUE(recvAll(c.fd, body.data(), body.size()));
    EXPECT_EQ(body, line);
    const std::string two = "GET http://localhost:" + std::to_string(origin.port()) + "/two HTTP/1.1\r\nCookie: a=1\r\n\r\n";
    ASSERT_TRUE(sendAll(c.fd, two.data(), two.size()));
    bool closed = false;
    EXPECT_EQ(recvUntilClosed(c.fd, &closed), "") << "the second request was answered on the first connection";
    EXPECT_TRUE(closed);
    EXPECT_EQ(first.lines(), std::vector<std::string>{line});
    EXPECT_EQ(origin.requests(), 0);
}

TEST_F(HttpWithNode, PlainRequestTheNodeCannotDeliverIsAnsweredBadGateway)
{
    // The node takes the connection, then finds nothing at the target and closes: the
    // client learns it from a status, not from a silent close.
    Tunnel tunnel(options(), dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    uint16_t closedPort = 0;
    Fd holder(udpSocket(&closedPort)); // the port stays ours; no TCP listens on it
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    const std::string request = "GET http://127.0.0.1:" + std::to_string(closedPort) + "/ HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(sendAll(c.fd, request.data(), request.size()));
    bool closed = false;
    EXPECT_EQ(statusLine(recvUntilClosed(c.fd, &closed)), "HTTP/1.1 502 Bad Gateway");
    EXPECT_TRUE(closed);
}

TEST_F(HttpWithNode, StatisticsCountTheTunnelledBytesOnly)
{
    uint16_t statPort = 0;
    Fd stat(udpSocket(&statPort));
    auto o = options();
    o.statPort = statPort;
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    constexpr size_t kUp = 300000;
    {
        Fd c(connectTcp("127.0.0.1", tunnel.port()));
        ASSERT_EQ(httpConnect(c.fd, "127.0.0.1:" + std::to_string(echo.port())), kEstablished);
        ASSERT_TRUE(echoes(c.fd, kUp));
    }
    nlohmann::json last;
    setRecvTimeout(stat.fd, 5000);
    for (int i = 0; i < 30; ++i) {
        char buf[512];
        const ssize_t n = ::recv(stat.fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << "no statistics datagram";
        last = nlohmann::json::parse(std::string(buf, size_t(n)));
        if (last.at("t_sent_data") == kUp && last.at("t_recv_data") == kUp)
            break;
    }
    // The request and its answer are this hop's, not payload.
    EXPECT_EQ(last.at("t_sent_data").get<int64_t>(), int64_t(kUp));
    EXPECT_EQ(last.at("t_recv_data").get<int64_t>(), int64_t(kUp));
}

TEST_F(HttpWithNode, DrippedHeadIsCutAtTheHandshakeDeadline)
{
    auto o = options();
    o.connectTimeout = 1;
    o.idleTimeout = 30;
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    const std::string head = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n"
        + std::string(400, 'X') + ": y\r\n\r\n";
    bool closed = false;
    for (size_t i = 0; i < head.size() && !closed; ++i) {
        if (!sendAll(c.fd, &head[i], 1))
            closed = true;
        else
            closed = waitClosed(c.fd, 200);
    }
    EXPECT_TRUE(closed) << "the whole head was accepted at a drip";
    EXPECT_EQ(origin.requests(), 0);
}

// ---- the rule file decides, as for SOCKS5 ----

struct HttpRouteRow {
    const char *name;
    const char *acl;
    bool connect; // CONNECT to the echo, or GET from the origin
    const char *host;
    const char *status; // 200 reached directly; 502 sent to the (dead) node; 403 refused by rule
};

class HttpRoutes : public ::testing::TestWithParam<HttpRouteRow> {};

TEST_P(HttpRoutes, BypassGoesDirectBlockIsForbiddenAndTheRestGoesToTheNode)
{
    // The node's port has nothing behind it: a target that is reached went direct.
    TempDir dir;
    EchoServer echo;
    HttpOrigin origin;
    uint16_t deadPort = 0;
    Fd dead(udpSocket(&deadPort)); // held, so the port stays ours; no TCP listens on it
    TunnelOptions o;
    o.serverPort = deadPort;
    o.acl = GetParam().acl;
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    const std::string host = GetParam().host;
    if (GetParam().connect) {
        const std::string answer = httpConnect(c.fd, host + ":" + std::to_string(echo.port()));
        EXPECT_EQ(statusLine(answer).substr(0, 12), "HTTP/1.1 "s + GetParam().status);
        if (answer == kEstablished) {
            EXPECT_TRUE(echoes(c.fd, 5000));
            return;
        }
    } else {
        const std::string request = "GET http://" + host + ":" + std::to_string(origin.port()) + "/x HTTP/1.1\r\n\r\n";
        ASSERT_TRUE(sendAll(c.fd, request.data(), request.size()));
        bool closed = false;
        const std::string answer = recvUntilClosed(c.fd, &closed);
        EXPECT_EQ(statusLine(answer).substr(0, 12), "HTTP/1.1 "s + GetParam().status);
        EXPECT_TRUE(closed);
        EXPECT_EQ(origin.requests(), answer.find("200 OK") != std::string::npos ? 1 : 0);
        return;
    }
    EXPECT_TRUE(waitClosed(c.fd));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HttpRoutes,
    ::testing::Values(
        HttpRouteRow{"connect_bypassed", "[proxy_all]\n[bypass_list]\n127.0.0.0/8\n", true, "127.0.0.1", "200"},
        HttpRouteRow{"get_bypassed", "[proxy_all]\n[bypass_list]\n127.0.0.0/8\n", false, "127.0.0.1", "200"},
        HttpRouteRow{"get_bypassed_ipv6", "[proxy_all]\n[bypass_list]\n::1\n", false, "[::1]", "200"},
        HttpRouteRow{"connect_name_bypassed", "[proxy_all]\n[bypass_list]\n^local\\w+$\n", true, "localhost", "200"},
        HttpRouteRow{"get_name_by_default", "[bypass_all]\n", false, "localhost", "200"},
        HttpRouteRow{"connect_other_family_proxied", "[proxy_all]\n[bypass_list]\n127.0.0.0/8\n", true, "[::1]", "502"},
        HttpRouteRow{"get_name_to_node_unresolved", "[proxy_all]\n[bypass_list]\n127.0.0.0/8\n::1\n", false, "localhost",
                     "502"},
        HttpRouteRow{"connect_blocked", "[bypass_all]\n[outbound_block_list]\n127.0.0.1\n", true, "127.0.0.1", "403"},
        HttpRouteRow{"get_name_blocked", "[bypass_all]\n[outbound_block_list]\nlocalhost\n", false, "localhost", "403"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- requests that are refused ----

struct RefusedRow {
    const char *name;
    std::string send; // "SELF" stands for the tunnel's own port
    const char *status;
};

void PrintTo(const RefusedRow &row, std::ostream *os) { *os << row.name; }

class HttpRefused : public HttpWithNode, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(HttpRefused, IsAnsweredWithAStatusAndClosedAndTheTunnelServesOn)
{
    Tunnel tunnel(options(), dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    {
        Fd c(connectTcp("127.0.0.1", tunnel.port()));
        std::string send = GetParam().send;
        if (const auto at = send.find("SELF"); at != std::string::npos)
            send.replace(at, 4, std::to_string(tunnel.port()));
        ASSERT_TRUE(sendAll(c.fd, send.data(), send.size()));
        bool closed = false;
        const std::string answer = recvUntilClosed(c.fd, &closed);
        EXPECT_EQ(statusLine(answer), GetParam().status);
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
        EXPECT_TRUE(closed);
    }
    Fd ok(connectTcp("127.0.0.1", tunnel.port()));
    ASSERT_EQ(httpConnect(ok.fd, "127.0.0.1:" + std::to_string(echo.port())), kEstablished);
    EXPECT_TRUE(echoes(ok.fd, 1000));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HttpRefused,
    ::testing::Values(
        RefusedRow{"not_a_request_line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        RefusedRow{"origin_form", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        RefusedRow{"connect_without_port", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        RefusedRow{"https_scheme", "GET https://127.0.0.1/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        RefusedRow{"folded_header", "GET http://127.0.0.1/ HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        RefusedRow{"version_2", "GET http://127.0.0.1/ HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        RefusedRow{"length_and_chunked",
                   "POST http://127.0.0.1/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                   "HTTP/1.1 400 Bad Request"},
        RefusedRow{"two_lengths", "POST http://127.0.0.1/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
                   "HTTP/1.1 400 Bad Request"},
        RefusedRow{"chunk_size_not_hex", "POST http://127.0.0.1/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                   "HTTP/1.1 400 Bad Request"},
        // Larger than the head may be, sent whole: the answer must still reach the client.
        RefusedRow{"oversized_head", "GET http://127.0.0.1/ HTTP/1.1\r\nX: " + std::string(40000, 'a') + "\r\n\r\n",
                   "HTTP/1.1 431 Request Header Fields Too Large"},
        RefusedRow{"too_many_header_lines", [] {
                       std::string s = "GET http://127.0.0.1/ HTTP/1.1\r\n";
                       for (int i = 0; i < 101; ++i)
                           s += "H" + std::to_string(i) + ": v\r\n";
                       return s + "\r\n";
                   }(),
                   "HTTP/1.1 431 Request Header Fields Too Large"},
        RefusedRow{"own_listener", "CONNECT 127.0.0.1:SELF HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        RefusedRow{"own_listener_plain", "GET http://127.0.0.1:SELF/ HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"}),
    [](const auto &info) { return std::string(info.param.name); });
