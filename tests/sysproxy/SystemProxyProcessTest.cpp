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

// No host runs (the app is closed): the tunnel is killed outright, and the guard it
// started on its own pidfd puts the desktop back by itself.
class SystemProxyGuardKill : public ::testing::TestWithParam<TunnelRow> {};

TEST_P(SystemProxyGuardKill, PutsBackWhenTheTunnelIsKilledWithNoHost)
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
    options.systemProxy = true;
    tunneltest::Tunnel tunnel(options, dir);
    ASSERT_TRUE(tunnel.ready()) << tunnel.output();
    ASSERT_EQ(desktop->values(), desktop->connected(tunnel.port())) << tunnel.output();
    ASSERT_TRUE(exists(desktop->stateFile()));

    tunnel.process().signal(SIGKILL);
    tunnel.process().waitExit();
    // The guard acts on its own and says so last; the deadline only guards against a hang.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return tunnel.output().find("tarnfly-proxy-guard: ") != std::string::npos; }, 30000))
        << tunnel.output();
    EXPECT_FALSE(exists(desktop->stateFile()));
    EXPECT_EQ(desktop->values(), before) << tunnel.output();
    EXPECT_EQ(desktop->snapshot(), seeded);
}

INSTANTIATE_TEST_SUITE_P(Desktops, SystemProxyGuardKill,
                         ::testing::Values(TunnelRow{"gnome", "GNOME", true}, TunnelRow{"kde", "KDE", true}),
                         [](const auto &info) { return std::string(info.param.kind); });

// A newer tunnel that set the desktop again owns the state file: the guard of the killed
// one must leave its settings alone.
TEST(SystemProxyGuard, LeavesANewerTunnelsSettingsAlone)
{
    auto desktop = Desktop::make("kde", "KDE");
    desktop->seed();
    tunneltest::TempDir dir;
    tunneltest::SsServer node("aes-256-cfb", "pass", dir);
    ASSERT_TRUE(node.ok()) << node.log();
    tunneltest::TunnelOptions options;
    options.serverPort = node.port();
    options.systemProxy = true;
    tunneltest::Tunnel first(options, dir);
    ASSERT_TRUE(first.ready()) << first.output();
    // The guard of the first is stopped (even before it has looked at anything, as it may
    // be on a busy machine); the second tunnel applies its own settings over the first's.
    const std::string guardPid = tunneltest::readFile("/proc/" + std::to_string(first.process().pid()) + "/task/" +
                                                      std::to_string(first.process().pid()) + "/children");
    ASSERT_FALSE(guardPid.empty()) << first.output();
    const pid_t guard = pid_t(std::atoi(guardPid.c_str()));
    ASSERT_GT(guard, 0);
    ASSERT_EQ(::kill(guard, SIGSTOP), 0);
    first.process().signal(SIGKILL);
    first.process().waitExit();

    tunneltest::TempDir dir2;
    tunneltest::Tunnel second(options, dir2);
    ASSERT_TRUE(second.ready()) << second.output();
    ASSERT_EQ(desktop->values(), desktop->connected(second.port())) << second.output();

    ASSERT_EQ(::kill(guard, SIGCONT), 0);
    // The first guard ends without touching anything.
    EXPECT_TRUE(testsupport::waitUntil([&] { return ::kill(guard, 0) != 0; }, 30000));
    EXPECT_EQ(desktop->values(), desktop->connected(second.port())) << first.output();
    EXPECT_TRUE(exists(desktop->stateFile()));
    second.process().signal(SIGTERM);
    EXPECT_EQ(second.process().waitExit(), 0) << second.output();
}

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
        // both were killed at once, and the tunnel's guard with them (a power loss).
        const std::string children = tunneltest::readFile("/proc/" + std::to_string(pid) + "/task/" +
                                                          std::to_string(pid) + "/children");
        ASSERT_FALSE(children.empty()) << "the tunnel's guard is missing";
        ::kill(pid_t(std::atoi(children.c_str())), SIGKILL);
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
