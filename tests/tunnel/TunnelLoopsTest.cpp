// The tunnel on several event loops: connections spread over the loops' listeners on one
// port, the statistics count every loop, and past the connection cap new connections wait
// for a place instead of being dropped.
#include "TunnelHarness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

using namespace tunneltest;

namespace {

class TunnelLoops : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(node.ok()); }
    TunnelOptions options() const
    {
        TunnelOptions o;
        o.method = "chacha20-ietf";
        o.password = "loops-pass";
        o.serverPort = node.port();
        return o;
    }
    TempDir dir;
    SsServer node{"chacha20-ietf", "loops-pass", dir, true, {"-n", "8192"}};
    EchoServer echo;
};

// The number after `marker` in the tunnel's output, -1 when it is not there.
long numberAfter(const std::string &text, const std::string &marker, const std::string &before = "")
{
    const auto at = text.find(marker);
    if (at == std::string::npos)
        return -1;
    if (!before.empty()) {
        // "<n> <before>": the number ends where `before` begins.
        const auto end = text.find(before, at);
        if (end == std::string::npos)
            return -1;
        size_t start = end - 1;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1])))
            --start;
        return std::atol(text.c_str() + start);
    }
    return std::atol(text.c_str() + at + marker.size());
}

} // namespace

TEST_F(TunnelLoops, ConnectionsOnEveryLoopCarryAndTheStatisticsCountThemAll)
{
    uint16_t statPort = 0;
    Fd stat(udpSocket(&statPort));
    auto o = options();
    o.threads = 4;
    o.statPort = statPort;
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    EXPECT_NE(tunnel.output().find(", 4 threads,"), std::string::npos) << tunnel.output();
    // 48 connections from as many source ports: the kernel spreads them over the four
    // listeners (all on one of them has odds of 4^-47).
    constexpr int kConnections = 48;
    size_t total = 0;
    std::vector<std::thread> clients;
    std::vector<int> failed(kConnections, 0);
    for (int i = 0; i < kConnections; ++i) {
        const size_t size = 10000 + size_t(i) * 997;
        total += size;
        clients.emplace_back([&, i, size] {
            Fd c(connectTcp("127.0.0.1", tunnel.port()));
            failed[size_t(i)] = socksConnect(c.fd, 1, "127.0.0.1", echo.port()) != 0 || !echoes(c.fd, size, unsigned(i));
        });
    }
    for (auto &t : clients)
        t.join();
    for (int i = 0; i < kConnections; ++i)
        EXPECT_EQ(failed[size_t(i)], 0) << "connection " << i;
    nlohmann::json last;
    setRecvTimeout(stat.fd, 5000);
    for (int i = 0; i < 30; ++i) {
        char buf[512];
        const ssize_t n = ::recv(stat.fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << "no statistics datagram";
        last = nlohmann::json::parse(std::string(buf, size_t(n)));
        if (last.at("t_sent_data") == total && last.at("t_recv_data") == total)
            break;
    }
    EXPECT_EQ(last.at("t_sent_data").get<int64_t>(), int64_t(total));
    EXPECT_EQ(last.at("t_recv_data").get<int64_t>(), int64_t(total));
}

TEST_F(TunnelLoops, AnotherTunnelOnTheSamePortIsRefusedNotJoined)
{
    auto o = options();
    o.threads = 2;
    Tunnel first(o, dir);
    ASSERT_TRUE(first.ready()) << first.output();
    // The second tunnel is told the first one's port: it must not share its listeners.
    o.beforeStart = [port = first.port()](const std::string &container) {
        std::string json = readFile(container + "/ssr.json");
        const std::string from = R"("listen_port":0)";
        json.replace(json.find(from), from.size(), R"("listen_port":)" + std::to_string(port));
        writeFile(container + "/ssr.json", json);
    };
    Tunnel second(o, dir);
    EXPECT_FALSE(second.ready());
    EXPECT_EQ(second.process().waitExit(), std::optional<int>(4));
    EXPECT_NE(second.output().find("cannot listen on"), std::string::npos) << second.output();
    Fd c(connectTcp("127.0.0.1", first.port()));
    ASSERT_EQ(socksConnect(c.fd, 1, "127.0.0.1", echo.port()), 0);
    EXPECT_TRUE(echoes(c.fd, 5000));
}

TEST_F(TunnelLoops, PastTheCapANewConnectionWaitsAndIsServedWhenOneEnds)
{
    // A descriptor limit of 128 makes the cap small; the tunnel says what it is.
    auto o = options();
    o.threads = 2;
    const std::string prlimit = findProgram("prlimit");
    ASSERT_FALSE(prlimit.empty()) << "prlimit (Debian package util-linux) is missing";
    o.launcher = {prlimit, "--nofile=128:128", "--"};
    Tunnel tunnel(o, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    const long cap = numberAfter(tunnel.output(), "at most ", " connections");
    ASSERT_GT(cap, 0) << tunnel.output();
    ASSERT_LT(cap, 64) << tunnel.output();
    std::vector<std::unique_ptr<Fd>> held;
    for (long i = 0; i < cap; ++i) {
        held.push_back(std::make_unique<Fd>(connectTcp("127.0.0.1", tunnel.port())));
        ASSERT_EQ(socksConnect(held.back()->fd, 1, "127.0.0.1", echo.port()), 0) << "connection " << i;
        ASSERT_TRUE(echoes(held.back()->fd, 100));
    }
    // One more: the kernel takes it, the tunnel does not answer it yet, nor close it.
    Fd waiting(connectTcp("127.0.0.1", tunnel.port()));
    ASSERT_GE(waiting.fd, 0);
    const uint8_t greeting[3] = {5, 1, 0};
    ASSERT_TRUE(sendAll(waiting.fd, greeting, 3));
    uint8_t answer[2] = {};
    EXPECT_FALSE(recvAll(waiting.fd, answer, 2, 500)) << "answered past the cap";
    // A place comes free: the waiting connection is served.
    held.front().reset();
    ASSERT_TRUE(recvAll(waiting.fd, answer, 2, 20000)) << "the waiting connection was never served";
    EXPECT_EQ(answer[0], 5);
    EXPECT_EQ(answer[1], 0);
    const uint8_t request[10] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(echo.port() >> 8), uint8_t(echo.port())};
    ASSERT_TRUE(sendAll(waiting.fd, request, sizeof request));
    uint8_t reply[10] = {};
    ASSERT_TRUE(recvAll(waiting.fd, reply, sizeof reply));
    EXPECT_EQ(reply[1], 0);
    EXPECT_TRUE(echoes(waiting.fd, 1000));
    // And the ones held all along still carry.
    for (size_t i = 1; i < held.size(); ++i)
        EXPECT_TRUE(echoes(held[i]->fd, 100)) << i;
}
