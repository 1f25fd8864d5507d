// Who puts the desktop's proxy back, with the real pieces: tarnfly-tunnel in front of
// Debian's ss-server, and the host's channels on the bridge's Linux backend supervising it.
#include "Desktops.h"
#include "HostChannels.h"
#include "TunnelHarness.h"

#include "TestSupport.h"

#include "platform/linux/LinuxPlatform.h"
#include "tarnfly/SystemProxy.h"
#include "tarnfly/channel/EventChannel.h"
#include "tarnfly/channel/MethodChannel.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace tarnfly;
using namespace tarnfly::channel;
using base::platform::linux_::LinuxPlatform;
using base::platform::linux_::TunnelProcess;
using sysproxytest::Desktop;

namespace {

bool exists(const std::string &path) { return QFile::exists(QString::fromStdString(path)); }

struct TunnelRow {
    const char *kind;
    const char *xdgCurrentDesktop;
    bool switchOn;
};

class SystemProxyTunnel : public ::testing::TestWithParam<TunnelRow> {};

} // namespace

TEST_P(SystemProxyTunnel, SetWhenReadyAndPutBackOnSigtermOnlyWhenSwitchedOn)
{
    auto desktop = Desktop::make(GetParam().kind, GetParam().xdgCurrentDesktop);
    desktop->seed();
    const std::string seeded = desktop->snapshot();
    const auto before = desktop->values();

    tunneltest::TempDir dir;
    tunneltest::SsServer node("aes-256-cfb", "pass", dir);
    ASSERT_TRUE(node.ok()) << node.log();
    tunneltest::TunnelOptions options;
    options.serverPort = node.port();
    options.systemProxy = GetParam().switchOn;
    tunneltest::Tunnel tunnel(options, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();

    if (GetParam().switchOn) {
        // Already in place when the tunnel says it is ready.
        EXPECT_EQ(desktop->values(), desktop->connected(tunnel.port())) << tunnel.output();
        EXPECT_TRUE(exists(desktop->stateFile()));
    } else {
        EXPECT_EQ(desktop->snapshot(), seeded);
        EXPECT_FALSE(exists(desktop->stateFile()));
    }

    tunnel.process().signal(SIGTERM);
    EXPECT_EQ(tunnel.process().waitExit(), 0) << tunnel.output();
    EXPECT_EQ(desktop->values(), before) << tunnel.output();
    EXPECT_EQ(desktop->snapshot(), seeded);
    EXPECT_FALSE(exists(desktop->stateFile()));
}

INSTANTIATE_TEST_SUITE_P(Desktops, SystemProxyTunnel,
                         ::testing::Values(TunnelRow{"gnome", "GNOME", true}, TunnelRow{"kde", "KDE", true},
                                           TunnelRow{"gnome", "GNOME", false}, TunnelRow{"kde", "KDE", false}),
                         [](const auto &info) {
                             return std::string(info.param.kind) + (info.param.switchOn ? "_on" : "_off");
                         });

namespace {

// The host as it runs: the channels over the bridge's Linux backend, which starts and
// supervises the real tunnel.
struct Host {
    std::shared_ptr<LinuxPlatform> platform =
        std::make_shared<LinuxPlatform>(QString::fromStdString(tunneltest::builtProgram("tarnfly-tunnel")));
    base::VPNManager manager{platform};
    base::GlobalConfig config{platform};
    std::unique_ptr<LocalMessenger> ui, hostEnd;
    std::unique_ptr<host::HostChannels> channels;
    QStringList events;

    Host()
    {
        auto pair = LocalMessenger::createPair();
        ui = std::move(pair.first);
        hostEnd = std::move(pair.second);
        host::HostChannels::Services services;
        services.openUrl = [](const QUrl &) { return false; };
        services.quit = [] {};
        channels = std::make_unique<host::HostChannels>(hostEnd.get(), &manager, &config, services);
        EventChannel(ui.get(), QStringLiteral("speed.tarnfly.io/vpnstatus")).listen([this](const QVariant &e) {
            events << e.toString();
        });
    }

    MethodResult call(const QString &method, const QVariant &args = {})
    {
        std::optional<MethodResult> result;
        MethodChannel(ui.get(), QStringLiteral("speed.tarnfly.io/vpn"))
            .invokeMethod(method, args, [&](MethodResult r) { result = std::move(r); });
        EXPECT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }));
        return result.value_or(MethodResult::notImplemented());
    }

    // Opens a link through `nodePort` with the user's system-proxy setting; the tunnel's port.
    uint16_t open(uint16_t nodePort, const QString &acl)
    {
        call(QStringLiteral("status"));
        const nlohmann::ordered_json doc = {
            {"password", "pass"}, {"method", "aes-256-cfb"}, {"protocol", "origin"}, {"protocol_param", ""},
            {"obfs", "plain"}, {"obfs_param", ""}, {"udp", "true"}, {"idle_timeout", 30}, {"connect_timeout", 6},
            {"udp_timeout", 6},
            {"client_settings",
             {{"server", "127.0.0.1"}, {"server_port", nodePort}, {"listen_address", "127.0.0.1"}, {"listen_port", 0},
              {"bind_ifaddress", ""}, {"acl_file", acl.toStdString()}, {"log_file", ""}, {"stat_address", ""}}}};
        const auto r = call(QStringLiteral("open"), QVariantMap{{QStringLiteral("config"), QString::fromStdString(doc.dump())},
                                                                {QStringLiteral("system_proxy"), true}});
        EXPECT_TRUE(r.isSuccess());
        EXPECT_TRUE(testsupport::waitUntil([&] { return events.contains(QStringLiteral("opened")); }, 30000))
            << events.join(',').toStdString();
        const std::string log = tunneltest::readFile(
            QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
                .filePath(QStringLiteral("tarnfly/tunnel.log"))
                .toStdString());
        const auto at = log.rfind("listening on 127.0.0.1:");
        EXPECT_NE(at, std::string::npos) << log;
        return at == std::string::npos ? 0 : uint16_t(std::atoi(log.c_str() + at + std::strlen("listening on 127.0.0.1:")));
    }
};

class SystemProxyHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        desktop = Desktop::make("gnome", "X-Cinnamon");
        desktop->seed();
        seeded = desktop->snapshot();
        before = desktop->values();
        ASSERT_TRUE(node->ok()) << node->log();
        QFile f(QDir(root.path()).filePath(QStringLiteral("all.acl")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[proxy_all]\n");
        acl = f.fileName();
    }

    std::unique_ptr<Desktop> desktop;
    std::string seeded;
    std::map<std::string, std::string> before;
    QTemporaryDir root;
    tunneltest::TempDir dir;
    std::unique_ptr<tunneltest::SsServer> node = std::make_unique<tunneltest::SsServer>("aes-256-cfb", "pass", dir);
    QString acl;
};

} // namespace

TEST_F(SystemProxyHost, TheHostPutsBackWhenTheTunnelIsKilled)
{
    Host host;
    const uint16_t port = host.open(node->port(), acl);
    ASSERT_EQ(desktop->values(), desktop->connected(port));
    const qint64 pid = host.platform->tunnel()->processId();
    ASSERT_GT(pid, 0);

    // SIGKILL: the tunnel has no say; the host's supervision sees it end.
    host.events.clear();
    ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(testsupport::waitUntil([&] { return host.events.contains(QStringLiteral("closed")); }, 30000));
    EXPECT_EQ(desktop->values(), before);
    EXPECT_EQ(desktop->snapshot(), seeded);
    EXPECT_FALSE(exists(desktop->stateFile()));
}

TEST_F(SystemProxyHost, TheNextStartPutsBackWhenHostAndTunnelWereBothKilled)
{
    qint64 pid = 0;
    uint16_t port = 0;
    {
        Host host;
        port = host.open(node->port(), acl);
        ASSERT_EQ(desktop->values(), desktop->connected(port));
        pid = host.platform->tunnel()->processId();
        ASSERT_GT(pid, 0);
        // The tunnel dies and the host goes with it before its loop could notice: as if
        // both were killed at once.
        ::kill(pid_t(pid), SIGKILL);
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return !TunnelProcess::processStartTime(pid).has_value(); }, 30000));
    // Nobody was left to put anything back.
    ASSERT_EQ(desktop->values(), desktop->connected(port));
    ASSERT_TRUE(exists(desktop->stateFile()));

    Host next;
    EXPECT_EQ(next.platform->tunnel()->processId(), 0);
    EXPECT_EQ(desktop->values(), before);
    EXPECT_EQ(desktop->snapshot(), seeded);
    EXPECT_FALSE(exists(desktop->stateFile()));
}
