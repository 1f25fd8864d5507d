// The host and the bridge on the Linux backend, with the stub tunnel as a real detached
// process: open, statistics, close; a crash; a host that quits and a new one that finds
// the tunnel. Each test has its own XDG folders; every tunnel started is killed at the end.
#include "HostChannels.h"
#include "LogCapture.h"

#include "TestSupport.h"

#include "platform/linux/LinuxPlatform.h"
#include "tarnfly/Settings.h"
#include "tarnfly/base/TarnflyBase.h"
#include "tarnfly/channel/EventChannel.h"
#include "tarnfly/channel/MethodChannel.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnfly;
using namespace tarnfly::channel;
using base::platform::linux_::LinuxPlatform;
using base::platform::linux_::TunnelProcess;

namespace {

// One host with its end of the channels and the app's end, on one platform.
struct Host {
    std::shared_ptr<LinuxPlatform> platform;
    std::unique_ptr<base::VPNManager> manager;
    std::unique_ptr<base::GlobalConfig> config;
    std::unique_ptr<LocalMessenger> ui, hostEnd;
    std::unique_ptr<host::HostChannels> channels;
    QStringList events;

    explicit Host(std::shared_ptr<LinuxPlatform> p) : platform(std::move(p))
    {
        manager = std::make_unique<base::VPNManager>(platform);
        config = std::make_unique<base::GlobalConfig>(platform);
        auto pair = LocalMessenger::createPair();
        ui = std::move(pair.first);
        hostEnd = std::move(pair.second);
        host::HostChannels::Services services;
        services.openUrl = [](const QUrl &) { return false; };
        services.quit = [] {};
        channels = std::make_unique<host::HostChannels>(hostEnd.get(), manager.get(), config.get(), services);
        EventChannel(ui.get(), QStringLiteral("speed.tarnfly.io/vpnstatus"))
            .listen([this](const QVariant &e) { events << e.toString(); });
        call(QStringLiteral("status")); // the subscription is in place once this is answered
    }

    ~Host()
    {
        // Teardown order of a quitting host: the channels, then the bridge.
        channels.reset();
        manager.reset();
        config.reset();
    }

    MethodResult call(const QString &method, const QVariant &args = {})
    {
        std::optional<MethodResult> result;
        MethodChannel(ui.get(), QStringLiteral("speed.tarnfly.io/vpn"))
            .invokeMethod(method, args, [&](MethodResult r) { result = std::move(r); });
        EXPECT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }));
        return result.value_or(MethodResult::notImplemented());
    }

    bool waitForEvent(const QString &text, int ms = 15000)
    {
        return testsupport::waitUntil([&] { return events.contains(text); }, ms);
    }
};

class LinuxTunnelTest : public ::testing::Test {
protected:
    // The bridge's system log lines, as every build writes them.
    QStringList systemLog() const { return logs.messages(QStringLiteral("console.tarnflybase")); }

    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        for (const char *name : {"config", "data", "run"})
            ASSERT_TRUE(QDir(root.path()).mkpath(QLatin1String(name)));
        ::chmod(QFile::encodeName(root.filePath(QStringLiteral("run"))).constData(), 0700);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.filePath(QStringLiteral("config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(QStringLiteral("data"))));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root.filePath(QStringLiteral("run"))));
        container = root.filePath(QStringLiteral("data/tarnfly/containers/group.io.tarnfly.speed"));
        stateFile = root.filePath(QStringLiteral("run/tarnfly/tunnel.state"));
        ASSERT_TRUE(stats.bind(QHostAddress::LocalHost, 0));
    }

    void TearDown() override
    {
        // Whatever happened, no tunnel outlives its test.
        for (const auto &[pid, start] : started)
            if (TunnelProcess::processStartTime(pid) == start)
                ::kill(pid_t(pid), SIGKILL);
    }

    std::shared_ptr<LinuxPlatform> makePlatform(const QString &program = {})
    {
        return std::make_shared<LinuxPlatform>(program);
    }

    QString aclSource()
    {
        const QString path = root.filePath(QStringLiteral("china-list.acl"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[proxy_all]\n");
        return path;
    }

    QVariantMap openArgs(quint16 statPort, nlohmann::json extra = nlohmann::json::object())
    {
        // Shaped as the app sends it: the statistics address is one of the client settings.
        nlohmann::json j = {{"server", "192.0.2.1"},
                            {"server_port", 8388},
                            {"password", "node-Secret-77"},
                            {"method", "aes-256-cfb"},
                            {"client_settings",
                             {{"acl_file", aclSource().toStdString()},
                              {"stat_address", "127.0.0.1:" + std::to_string(statPort)}}}};
        j.update(extra);
        return {{QStringLiteral("config"), QString::fromStdString(j.dump())}};
    }

    // Opens through the host and waits for "opened"; remembers the process to kill.
    qint64 openAndWait(Host &host, quint16 statPort, nlohmann::json extra = nlohmann::json::object())
    {
        const MethodResult r = host.call(QStringLiteral("open"), openArgs(statPort, extra));
        EXPECT_TRUE(r.isSuccess()) << r.errorMessage.toStdString();
        EXPECT_TRUE(host.waitForEvent(QStringLiteral("opened")));
        const qint64 pid = host.platform->tunnel()->processId();
        if (pid > 0)
            started.emplace_back(pid, TunnelProcess::processStartTime(pid).value_or(0));
        return pid;
    }

    static bool alive(qint64 pid) { return TunnelProcess::processStartTime(pid).has_value(); }

    static unsigned mode(const QString &path)
    {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
    }

    std::optional<nlohmann::json> nextDatagram(QUdpSocket &socket, int ms = 10000)
    {
        if (!testsupport::waitUntil([&] { return socket.hasPendingDatagrams(); }, ms))
            return std::nullopt;
        const QByteArray bytes = socket.receiveDatagram().data();
        return nlohmann::json::parse(bytes.toStdString(), nullptr, false);
    }

    LogCapture logs; // every log line written while the test runs
    QTemporaryDir root;
    QString container, stateFile;
    QUdpSocket stats;
    std::vector<std::pair<qint64, quint64>> started;
};

TEST_F(LinuxTunnelTest, OpenSendsStatisticsToTheConfiguredAddressAndCloseEndsTheTunnel)
{
    // The port comes from the system: the tunnel sends where the document says.
    Host host(makePlatform());
    const qint64 pid = openAndWait(host, stats.localPort());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(host.events.mid(0, 2), (QStringList{QStringLiteral("opening"), QStringLiteral("opened")}));
    EXPECT_EQ(host.call(QStringLiteral("status")).value.toString(), QStringLiteral("opened"));

    // The statistics come in the app's format.
    const auto d = nextDatagram(stats);
    ASSERT_TRUE(d && d->is_object());
    for (const char *key : {"begin_time", "t_sent_data", "t_recv_data", "tx", "rx"})
        EXPECT_TRUE((*d)[key].is_number_integer()) << key;
    EXPECT_GT((*d)["begin_time"].get<long long>(), 1600000000000LL);

    // What the tunnel reads is private to the user.
    EXPECT_EQ(mode(container), 0700u);
    EXPECT_EQ(mode(container + QStringLiteral("/ssr.json")), 0600u);
    EXPECT_TRUE(QFile::exists(stateFile));
    // The configuration "TarnflyVpn" is kept in the user's config folder.
    QFile saved(root.filePath(QStringLiteral("config/tarnfly/TarnflyVpn.json")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const auto conf = nlohmann::json::parse(saved.readAll().toStdString());
    EXPECT_EQ(conf["localized_description"], "TarnflyVpn");
    EXPECT_EQ(conf["server_address"], "TarnflyVpn");

    host.events.clear();
    ASSERT_TRUE(host.call(QStringLiteral("close")).isSuccess());
    ASSERT_TRUE(host.waitForEvent(QStringLiteral("closed")));
    EXPECT_EQ(host.events.first(), QStringLiteral("closing"));
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(QFile::exists(stateFile));
    EXPECT_FALSE(QFile::exists(container + QStringLiteral("/tunnel.ready")));
    EXPECT_EQ(host.call(QStringLiteral("status")).value.toString(), QStringLiteral("closed"));
    for (const QString &line : systemLog())
        EXPECT_FALSE(line.contains(QStringLiteral("node-Secret-77"))) << line.toStdString();
}

TEST_F(LinuxTunnelTest, TunnelCrashMidConnectionIsReportedClosed)
{
    Host host(makePlatform());
    const qint64 pid = openAndWait(host, stats.localPort());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(nextDatagram(stats).has_value()); // connected and working
    host.events.clear();
    QFile crash(container + QStringLiteral("/stub.crash"));
    ASSERT_TRUE(crash.open(QIODevice::WriteOnly));
    crash.close();
    ASSERT_TRUE(host.waitForEvent(QStringLiteral("closed")));
    EXPECT_EQ(host.events, QStringList{QStringLiteral("closed")});
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(QFile::exists(stateFile));
    QFile::remove(container + QStringLiteral("/stub.crash"));

    // The link can be opened again afterwards.
    host.events.clear();
    const qint64 again = openAndWait(host, stats.localPort());
    EXPECT_GT(again, 0);
    EXPECT_NE(again, pid);
}

TEST_F(LinuxTunnelTest, NewHostFindsTheRunningTunnelAndClosesIt)
{
    qint64 pid = 0;
    {
        Host first(makePlatform());
        pid = openAndWait(first, stats.localPort());
        ASSERT_GT(pid, 0);
    } // the host quits; the tunnel is the user's and keeps running
    ASSERT_TRUE(alive(pid));
    ASSERT_TRUE(QFile::exists(stateFile));
    // Detached: a session of its own, and its output in the runtime folder's log rather
    // than on the host's terminal.
    EXPECT_NE(::getsid(pid_t(pid)), ::getsid(0));
    QFile log(root.filePath(QStringLiteral("run/tarnfly/tunnel.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("tarnfly-tunnel-stub: ready"));

    // The app asks for the status when it starts; the new host has found the tunnel.
    Host second(makePlatform());
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return second.call(QStringLiteral("status")).value.toString() == QLatin1String("opened"); }));
    EXPECT_EQ(second.platform->tunnel()->processId(), pid);
    ASSERT_TRUE(nextDatagram(stats).has_value());

    ASSERT_TRUE(second.call(QStringLiteral("close")).isSuccess());
    ASSERT_TRUE(second.waitForEvent(QStringLiteral("closed")));
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(QFile::exists(stateFile));
}

struct StaleCase {
    const char *name;
    // "%PID%" is replaced by a process id that has ended, "%FOREIGN%" by a folder that is
    // not the container and holds a file named like the ready report.
    QByteArray content;
};
class StaleState : public LinuxTunnelTest, public ::testing::WithParamInterface<StaleCase> {};

// A state file whose process is gone (or that is damaged) is removed, and the link reads closed.
TEST_P(StaleState, IsRemovedAndTheLinkIsClosed)
{
    QProcess done;
    done.start(QStringLiteral("/bin/true"));
    ASSERT_TRUE(done.waitForStarted(10000));
    const qint64 endedPid = done.processId();
    ASSERT_TRUE(done.waitForFinished(10000));
    const QString foreign = root.filePath(QStringLiteral("foreign"));
    QDir().mkpath(foreign);
    QFile ready(foreign + QStringLiteral("/tunnel.ready"));
    ASSERT_TRUE(ready.open(QIODevice::WriteOnly));
    ready.close();
    QByteArray content = GetParam().content;
    content.replace("%PID%", QByteArray::number(endedPid));
    content.replace("%FOREIGN%", QFile::encodeName(foreign));
    QDir().mkpath(QFileInfo(stateFile).absolutePath());
    QFile f(stateFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();

    Host host(makePlatform());
    EXPECT_FALSE(QFile::exists(stateFile));
    EXPECT_EQ(host.call(QStringLiteral("status")).value.toString(), QStringLiteral("closed"));
    EXPECT_EQ(host.platform->tunnel()->processId(), 0);
    EXPECT_TRUE(ready.exists()) << "only the container's own ready report is cleared";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StaleState,
    ::testing::Values(StaleCase{"endedProcess", R"({"pid":%PID%,"start_time":1,"container":"/nonexistent"})"},
                      // This process is alive, but started at another time: a reused pid.
                      StaleCase{"reusedPid", QByteArray(R"({"pid":)") + QByteArray::number(qint64(::getpid()))
                                                 + R"(,"start_time":1,"container":"/nonexistent"})"},
                      StaleCase{"foreignContainer", R"({"pid":%PID%,"start_time":1,"container":"%FOREIGN%"})"},
                      StaleCase{"damaged", "{not json"}),
    [](const auto &info) { return std::string(info.param.name); });

struct DecoyCase {
    const char *name;
    // Starts a live process that is not the tunnel on this container; the test kills it.
    std::function<void(QProcess &, const QString &scratch)> start;
};
class ForgedState : public LinuxTunnelTest, public ::testing::WithParamInterface<DecoyCase> {};

// A state file naming a live process with its true start time, but not the tunnel
// program on this container (someone wrote the file to have us signal that process):
// the file is stale, the process is neither adopted nor signalled.
TEST_P(ForgedState, IsStaleAndTheProcessIsLeftAlone)
{
    QProcess decoy;
    GetParam().start(decoy, root.filePath(QStringLiteral("elsewhere")));
    ASSERT_TRUE(decoy.waitForStarted(10000));
    const qint64 pid = decoy.processId();
    const auto start = TunnelProcess::processStartTime(pid);
    ASSERT_TRUE(start.has_value());
    started.emplace_back(pid, *start);

    // A configuration exists, so "close" reaches the connection.
    QDir().mkpath(root.filePath(QStringLiteral("config/tarnfly")));
    QFile conf(root.filePath(QStringLiteral("config/tarnfly/TarnflyVpn.json")));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write(R"({"protocol":true,"server_address":"TarnflyVpn","enabled":true})");
    conf.close();
    QDir().mkpath(QFileInfo(stateFile).absolutePath());
    QFile f(stateFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(
        nlohmann::json{{"pid", pid}, {"start_time", *start}, {"container", container.toStdString()}}.dump()));
    f.close();

    Host host(makePlatform());
    EXPECT_EQ(host.platform->tunnel()->processId(), 0);
    EXPECT_FALSE(QFile::exists(stateFile));
    EXPECT_EQ(host.call(QStringLiteral("status")).value.toString(), QStringLiteral("closed"));
    ASSERT_TRUE(host.call(QStringLiteral("close")).isSuccess());
    host.call(QStringLiteral("status")); // the stop has run by the time this is answered
    // Nothing is waited for here but a signal that must not come.
    EXPECT_FALSE(decoy.waitForFinished(300)) << "the process was signalled";
    EXPECT_EQ(TunnelProcess::processStartTime(pid), start);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForgedState,
    ::testing::Values(
        DecoyCase{"unrelatedProgram",
                  [](QProcess &p, const QString &) { p.start(QStringLiteral("sleep"), {QStringLiteral("60")}); }},
        // The tunnel program itself, but started on another folder than the file names.
        DecoyCase{"tunnelOnAnotherContainer",
                  [](QProcess &p, const QString &other) {
                      QDir().mkpath(other);
                      QFile acl(other + QStringLiteral("/ssr.acl"));
                      (void)acl.open(QIODevice::WriteOnly);
                      QFile json(other + QStringLiteral("/ssr.json"));
                      (void)json.open(QIODevice::WriteOnly);
                      json.write(QByteArray::fromStdString(
                          nlohmann::json{{"acl_file", (other + QStringLiteral("/ssr.acl")).toStdString()}}.dump()));
                      json.close();
                      p.start(testsupport::builtProgram(QStringLiteral("tarnfly-tunnel-stub")), {other});
                      // Running, not failed at its checks: it has reported ready.
                      testsupport::waitUntil([&] { return QFile::exists(other + QStringLiteral("/tunnel.ready")); });
                  }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LinuxTunnelTest, MissingTunnelProgramEndsClosedWithAClearError)
{
    const QString missing = root.filePath(QStringLiteral("bin/tarnfly-tunnel"));
    Host host(makePlatform(missing));
    const MethodResult r = host.call(QStringLiteral("open"), openArgs(stats.localPort()));
    EXPECT_TRUE(r.isSuccess());
    ASSERT_TRUE(host.waitForEvent(QStringLiteral("closed")));
    EXPECT_FALSE(host.events.contains(QStringLiteral("opened")));
    EXPECT_EQ(host.call(QStringLiteral("status")).value.toString(), QStringLiteral("closed"));
    bool clear = false;
    const QStringList lines = systemLog();
    for (const QString &line : lines)
        clear = clear || (line.startsWith(QStringLiteral("Error: ")) && line.contains(QStringLiteral("not found"))
                          && line.contains(missing));
    EXPECT_TRUE(clear) << lines.join(QLatin1Char('\n')).toStdString();
}

// The tunnel configuration cannot be saved (here its folder is a file; a full disk does
// the same): the open was already answered, so the app must hear that the link is closed.
TEST_F(LinuxTunnelTest, UnsavableConfigurationEndsClosed)
{
    QFile blocker(root.filePath(QStringLiteral("config/tarnfly")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Host host(makePlatform());
    const MethodResult r = host.call(QStringLiteral("open"), openArgs(stats.localPort()));
    EXPECT_TRUE(r.isSuccess()) << r.errorMessage.toStdString();
    ASSERT_TRUE(host.waitForEvent(QStringLiteral("closed")));
    EXPECT_FALSE(host.events.contains(QStringLiteral("opening")));
    EXPECT_EQ(host.platform->tunnel()->processId(), 0);
    EXPECT_EQ(host.call(QStringLiteral("status")).value.toString(), QStringLiteral("closed"));
}

// A tunnel that ignores the stop signal is killed after the bounded wait.
TEST_F(LinuxTunnelTest, TunnelIgnoringStopIsKilled)
{
    Host host(makePlatform());
    host.platform->tunnel()->setStopTimeout(300);
    const qint64 pid = openAndWait(host, stats.localPort(), {{"stub_ignore_term", true}});
    ASSERT_GT(pid, 0);
    host.events.clear();
    ASSERT_TRUE(host.call(QStringLiteral("close")).isSuccess());
    ASSERT_TRUE(host.waitForEvent(QStringLiteral("closed")));
    EXPECT_EQ(host.events.first(), QStringLiteral("closing"));
    EXPECT_FALSE(alive(pid));
}

TEST_F(LinuxTunnelTest, TunnelThatNeverReportsReadyIsStoppedAndReportedClosed)
{
    Host host(makePlatform());
    host.platform->tunnel()->setReadyTimeout(500);
    const MethodResult r = host.call(QStringLiteral("open"), openArgs(stats.localPort(), {{"stub_never_ready", true}}));
    ASSERT_TRUE(r.isSuccess()) << r.errorMessage.toStdString();
    ASSERT_TRUE(host.waitForEvent(QStringLiteral("opening")));
    const qint64 pid = host.platform->tunnel()->processId();
    ASSERT_GT(pid, 0);
    started.emplace_back(pid, TunnelProcess::processStartTime(pid).value_or(0));
    ASSERT_TRUE(host.waitForEvent(QStringLiteral("closed")));
    EXPECT_FALSE(host.events.contains(QStringLiteral("opened")));
    EXPECT_EQ(host.events.first(), QStringLiteral("opening"));
    EXPECT_FALSE(alive(pid));
}

TEST_F(LinuxTunnelTest, ALargeTunnelLogIsRotatedAtTheNextStart)
{
    const QString log = root.filePath(QStringLiteral("run/tarnfly/tunnel.log"));
    QDir().mkpath(QFileInfo(log).absolutePath());
    {
        QFile f(log);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(2 * 1024 * 1024, 'x'));
    }
    Host host(makePlatform());
    ASSERT_GT(openAndWait(host, stats.localPort()), 0);
    EXPECT_EQ(QFileInfo(log + QStringLiteral(".1")).size(), 2 * 1024 * 1024);
    EXPECT_LT(QFileInfo(log).size(), 64 * 1024);
}

// The shipped library's process-wide instances run on this system's backend.
TEST_F(LinuxTunnelTest, SystemPlatformIsTheLinuxBackend)
{
    const auto platform = base::platform::Platform::current();
    EXPECT_NE(dynamic_cast<LinuxPlatform *>(platform.get()), nullptr);
    EXPECT_EQ(base::platform::Platform::current(), platform) << "made once";
}

// The shipped library carries the version symbols.
TEST(TarnflyBaseSymbols, VersionNumberAndString)
{
    EXPECT_EQ(TarnflyBaseVersionNumber, 1.0);
    EXPECT_STREQ(reinterpret_cast<const char *>(TarnflyBaseVersionString),
                 "@(#)PROGRAM:TarnflyBase  PROJECT:TarnflySpeed-1\n");
}

// With no setting, the tunnel program is the one installed beside the running executable.
TEST(LinuxTunnelProgram, DefaultsToTheProgramBesideTheHost)
{
    // CTest names the stub for the other tests of this binary; this one asks without it.
    const tarnfly::Settings kept = tarnfly::Settings::current();
    tarnfly::Settings none = kept;
    none.tunnelProgram.clear();
    tarnfly::Settings::setCurrent(none);
    const QString program = LinuxPlatform::tunnelProgram();
    tarnfly::Settings::setCurrent(kept);
    EXPECT_EQ(program, QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tarnfly-tunnel")));
}

} // namespace
