// The whole native side for real: the host's channels and the bridge's Linux backend start
// the real tarnfly-tunnel in front of Debian's ss-server; traffic crosses it, statistics
// reach the app's port, "close" ends the listener and every connection.
#include "HostChannels.h"
#include "TunnelHarness.h"

#include "TestSupport.h"

#include "platform/linux/LinuxPlatform.h"
#include "tarnfly/channel/EventChannel.h"
#include "tarnfly/channel/MethodChannel.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QSet>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnfly;
using namespace tarnfly::channel;
using base::platform::linux_::LinuxPlatform;
using base::platform::linux_::TunnelProcess;

TEST(HostTunnel, OpenCarriesTrafficThroughTheNodeAndCloseEndsEverything)
{
    // Private config, data and runtime directories keep every file the app and tunnel write,
    // including run/tarnfly/tunnel.log read below, inside this temporary root.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    for (const char *name : {"config", "data", "run"})
        ASSERT_TRUE(QDir(root.path()).mkpath(QLatin1String(name)));
    ::chmod(QFile::encodeName(root.filePath(QStringLiteral("run"))).constData(), 0700);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(QStringLiteral("data"))));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root.filePath(QStringLiteral("run"))));

    // The node runs ss-server with the same method and password as the document below, so the
    // tunnel can reach the echo server through it.
    tunneltest::TempDir dir;
    tunneltest::SsServer node("chacha20-ietf", "host-Secret-91", dir);
    ASSERT_TRUE(node.ok());
    tunneltest::EchoServer echo;
    // This socket stands in for the app's statistics port; its port goes into "stat_address".
    QUdpSocket stats;
    ASSERT_TRUE(stats.bind(QHostAddress::LocalHost, 0));
    const QString acl = root.filePath(QStringLiteral("china-list.acl"));
    {
        QFile f(acl);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // With an ACL of only "[proxy_all]", destinations go through the node rather than
        // directly.
        f.write("[proxy_all]\n");
    }

    auto platform = std::make_shared<LinuxPlatform>(QString::fromStdString(tunneltest::builtProgram("tarnfly-tunnel")));
    base::VPNManager manager(platform);
    base::GlobalConfig config(platform);
    // The "ui" end plays the app and the host end serves it, so method calls and events pass
    // between the two ends in this process.
    auto [ui, hostEnd] = LocalMessenger::createPair();
    host::HostChannels::Services services;
    services.openUrl = [](const QUrl &) { return false; };
    services.quit = [] {};
    host::HostChannels channels(hostEnd.get(), &manager, &config, services);
    QStringList events;
    EventChannel(ui.get(), QStringLiteral("speed.tarnfly.io/vpnstatus")).listen([&](const QVariant &e) {
        events << e.toString();
    });
    // call() waits for the reply. If none arrives, it yields notImplemented, so a following
    // isSuccess check fails instead of hanging.
    auto call = [&](const QString &method, const QVariant &args = {}) {
        std::optional<MethodResult> result;
        MethodChannel(ui.get(), QStringLiteral("speed.tarnfly.io/vpn"))
            .invokeMethod(method, args, [&](MethodResult r) { result = std::move(r); });
        EXPECT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }));
        return result.value_or(MethodResult::notImplemented());
    };
    call(QStringLiteral("status"));

    // The document as the app builds it, but on a port the system hands out.
    const nlohmann::ordered_json doc = {
        {"password", "host-Secret-91"}, {"method", "chacha20-ietf"}, {"protocol", "origin"}, {"protocol_param", ""},
        {"obfs", "plain"}, {"obfs_param", ""}, {"udp", "true"}, {"idle_timeout", 30}, {"connect_timeout", 6},
        {"udp_timeout", 6},
        {"client_settings",
         {{"server", "127.0.0.1"}, {"server_port", node.port()}, {"listen_address", "127.0.0.1"}, {"listen_port", 0},
          {"bind_ifaddress", "127.0.0.1"}, {"acl_file", acl.toStdString()}, {"log_file", ""},
          {"stat_address", "127.0.0.1:" + std::to_string(stats.localPort())}}}};
    // The open method takes the whole document as one JSON string under "config".
    ASSERT_TRUE(call(QStringLiteral("open"), QVariantMap{{QStringLiteral("config"), QString::fromStdString(doc.dump())}})
                    .isSuccess());
    ASSERT_TRUE(testsupport::waitUntil([&] { return events.contains(QStringLiteral("opened")); }, 30000))
        << events.join(QLatin1Char(',')).toStdString();
    // The tunnel's pid is kept to check after close that the process is gone.
    const qint64 pid = platform->tunnel()->processId();
    ASSERT_GT(pid, 0);

    // "listen_port" 0 lets the tunnel pick its port, so the test reads the port from the tunnel's
    // log. atoi stops at the first character after the digits.
    const std::string log = tunneltest::readFile(root.filePath(QStringLiteral("run/tarnfly/tunnel.log")).toStdString());
    const auto at = log.find("listening on 127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << log;
    const auto port = uint16_t(std::atoi(log.c_str() + at + std::strlen("listening on 127.0.0.1:")));

    const int fd = tunneltest::connectTcp("127.0.0.1", port);
    // The SOCKS CONNECT command (1) goes to the echo server through the tunnel and the node. The
    // echo returns all 100000 bytes, so both totals should reach 100000.
    ASSERT_EQ(tunneltest::socksConnect(fd, 1, "127.0.0.1", echo.port()), 0);
    const std::string payload(100000, 'p');
    ASSERT_TRUE(tunneltest::sendAll(fd, payload.data(), payload.size()));
    std::string back(payload.size(), '\0');
    ASSERT_TRUE(tunneltest::recvAll(fd, back.data(), back.size()));
    EXPECT_EQ(back, payload);

    // The totals reach the app's port, from the port the host names for them.
    const MethodResult source = call(QStringLiteral("stat_source"));
    ASSERT_TRUE(source.isSuccess());
    // "stat_source" names the port from which the host sends statistics. Every datagram should
    // come from that port only.
    const int named = source.value.toMap().value(QStringLiteral("port")).toInt();
    EXPECT_GT(named, 0);
    bool counted = false;
    QSet<int> senders;
    // The loop drains datagrams until one carries both totals at 100000. The wait's own result is
    // not checked; "counted" is checked after it.
    testsupport::waitUntil([&] {
        while (stats.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = stats.receiveDatagram();
            senders.insert(datagram.senderPort());
            const auto d = nlohmann::json::parse(datagram.data().toStdString(), nullptr, false);
            counted = counted || (d.is_object() && d.value("t_sent_data", 0) == 100000 && d.value("t_recv_data", 0) == 100000);
        }
        return counted;
    });
    EXPECT_TRUE(counted);
    EXPECT_EQ(senders, QSet<int>{named});

    // Earlier events are cleared, so only a "closed" sent after this close satisfies the wait.
    events.clear();
    ASSERT_TRUE(call(QStringLiteral("close")).isSuccess());
    ASSERT_TRUE(testsupport::waitUntil([&] { return events.contains(QStringLiteral("closed")); }, 30000));
    // The process has no start time once it has ended.
    EXPECT_FALSE(TunnelProcess::processStartTime(pid).has_value());
    EXPECT_TRUE(tunneltest::waitClosed(fd)) << "a connection outlived the tunnel";
    ::close(fd);
    EXPECT_LT(tunneltest::connectTcp("127.0.0.1", port), 0) << "the listener outlived the tunnel";
    const std::string finalLog = tunneltest::readFile(root.filePath(QStringLiteral("run/tarnfly/tunnel.log")).toStdString());
    // The node password must not appear anywhere in the tunnel's log.
    EXPECT_EQ(finalLog.find("host-Secret-91"), std::string::npos) << finalLog;
}
