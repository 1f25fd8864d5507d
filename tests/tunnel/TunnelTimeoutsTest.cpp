// The tunnel's time-outs against Debian's ss-server on loopback: what counts as idle, the
// watchdog following a deadline that moved closer, and a node that never accepts.
#include "TunnelHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

using namespace tunneltest;

namespace {

// A target that sends as many bytes as the client asks for (an 8-byte count), then closes.
class Source {
public:
    Source()
    {
        fd_ = tcpListener(8, &port_);
        thread_ = std::thread([this] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            uint64_t want = 0;
            if (recvAll(c, &want, sizeof want)) {
                const std::vector<char> block(1 << 16, 's');
                while (want > 0) {
                    const size_t n = std::min<uint64_t>(want, block.size());
                    if (!sendAll(c, block.data(), n))
                        break;
                    want -= n;
                }
            }
            ::close(c);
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

// A node that never accepts: its one-place queue is already taken, so the kernel drops
// every further connection attempt and the connect never completes.
class FullListener {
public:
    FullListener()
    {
        fd_ = tcpListener(0, &port_);
        filler_ = connectTcp("127.0.0.1", port_);
    }
    ~FullListener()
    {
        ::close(filler_);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    bool ok() const { return filler_ >= 0; }

private:
    int fd_ = -1, filler_ = -1;
    uint16_t port_ = 0;
};

} // namespace

class TunnelTimeouts : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(node.ok()); }
    TunnelOptions options() const
    {
        TunnelOptions o;
        o.method = "aes-128-ctr";
        o.password = "time-pass";
        o.serverPort = node.port();
        return o;
    }
    TempDir dir;
    SsServer node{"aes-128-ctr", "time-pass", dir, false};
    EchoServer echo;
};

TEST_F(TunnelTimeouts, ClientThatPausesReadingLongerThanTheIdleTimeGetsTheWholeBody)
{
    // A paused video: the client stops reading with most of the answer still to come,
    // for several idle periods, then reads on. Nothing moves meanwhile, yet the tunnel is
    // only waiting for the client: the connection must survive and deliver every byte.
    auto o = options();
    o.idleTimeout = 1;
    o.connectTimeout = 1;
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Source source;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Fd c(fd);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(tunnel.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(socksConnect(fd, 1, "127.0.0.1", source.port()), 0);
    // More than every buffer on the way (kernel and tunnel) can hold.
    const uint64_t total = 32u << 20;
    ASSERT_TRUE(sendAll(fd, &total, sizeof total));
    char first = 0;
    ASSERT_TRUE(recvAll(fd, &first, 1));
    std::this_thread::sleep_for(std::chrono::seconds(4)); // the pause itself is what is tested
    size_t rest = 0;
    EXPECT_TRUE(waitClosed(fd, 60000, &rest));
    EXPECT_EQ(1 + rest, total) << "the body was cut";
}

TEST_F(TunnelTimeouts, IdleTimeShorterThanTheConnectDeadlineEndsASilentConnection)
{
    // The watchdog first waits for the long handshake deadline; once connected, the much
    // shorter idle time must end a silent connection, not the deadline it first saw.
    auto o = options();
    o.idleTimeout = 1;
    o.connectTimeout = 120;
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    Fd c(connectTcp("127.0.0.1", tunnel.port()));
    ASSERT_EQ(socksConnect(c.fd, 1, "127.0.0.1", echo.port()), 0);
    ASSERT_TRUE(echoes(c.fd, 1000));
    EXPECT_TRUE(waitClosed(c.fd, 60000)) << "still open well past the idle time";
}

TEST(TunnelNodeNeverAccepts, ClientIsAnsweredInItsOwnProtocol)
{
    FullListener node;
    ASSERT_TRUE(node.ok());
    TempDir dir;
    TunnelOptions o;
    o.serverPort = node.port();
    o.connectTimeout = 1;
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    {
        SCOPED_TRACE("SOCKS5");
        Fd c(connectTcp("127.0.0.1", tunnel.port()));
        EXPECT_EQ(socksConnect(c.fd, 1, "127.0.0.1", 9), 4); // host unreachable
    }
    for (const std::string request : {"CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n", "GET http://127.0.0.1:9/ HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(request);
        Fd c(connectTcp("127.0.0.1", tunnel.port()));
        ASSERT_TRUE(sendAll(c.fd, request.data(), request.size()));
        const std::string head = recvHttpHead(c.fd);
        EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 502 Bad Gateway");
    }
}
