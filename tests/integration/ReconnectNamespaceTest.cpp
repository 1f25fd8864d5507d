// A link that loses its ground comes back by itself, with every real piece: LinkCtrl, the
// host's channels, TarnflyBase starting the real tarnfly-tunnel, ss-server behind the
// stand-in's node. The whole test process lives in a network namespace of its own, where
// the machine's one way out is a veth whose address the test moves while the link is open
// (a new DHCP lease): the app hears it, reconnects, shows the new address, and a new
// connection through the tunnel gets through. A tunnel killed outright is reconnected too,
// unless the user presses the button meanwhile.
#include "ProviderProcess.h"
#include "TestSupport.h"

#include "api/http/HttpUtils.h"
#include "api/vpn/UdpPing.h"
#include "api/vpn/VpnApi.h"
#include "config/PlatformConfig.h"
#include "ui/link/LinkCtrl.h"
#include "ui/main/AppCtrl.h"
#include "ui/welcome/UpdateCtrl.h"

#include "tarnfly/Settings.h"

#include "HostChannels.h"
#include "platform/linux/LinuxPlatform.h"

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/stat.h>

using namespace tarnfly;
using base::platform::linux_::LinuxPlatform;
using base::platform::linux_::TunnelProcess;
using State = tarnfly::Link::State;
using testsupport::run;
using testsupport::waitUntil;

namespace {

const QString kBlock = QStringLiteral("127.0.21");
const QString kNodeAddress = kBlock + QStringLiteral(".1");
const QString kFirst = QStringLiteral("10.77.0.2");
const QString kSecond = QStringLiteral("10.77.0.3");

// Only these four places are tried; an empty result means none is executable, which ip() and
// enterNamespace() both treat as "not installed".
std::string ipProgram()
{
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(p, X_OK) == 0)
            return p;
    return {};
}

bool ip(const std::string &args)
{
    const std::string program = ipProgram();
    // Runs through the shell with all output discarded; true only when the program was found and
    // exited with status 0.
    return !program.empty() && std::system((program + " " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// Before main, while the process is one thread: everything it starts later (the stand-in,
// ss-server, the tunnel) is in this namespace too.
std::string enterNamespace()
{
    if (ipProgram().empty())
        return "iproute2's ip (Debian package iproute2) is not installed; scripts/install-deps.sh installs it";
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("cannot make a network namespace (needs root): ") + std::strerror(errno);
    const bool ok = ip("link set lo up") && ip("link add wan0 type veth peer name gw0") &&
                    ip("addr add 10.77.0.1/24 dev gw0") && ip("link set gw0 up") &&
                    ip("addr add " + kFirst.toStdString() + "/24 dev wan0") && ip("link set wan0 up") &&
                    ip("route add default via 10.77.0.1 dev wan0");
    return ok ? std::string() : "cannot set up the namespace's interfaces with ip";
}

// Initialized before main. An empty string means the namespace is ready. Any other text is kept so
// that SetUp can fail each test with the reason instead of stopping the program.
const std::string namespaceError = enterNamespace();

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

class EchoServer : public QObject {
public:
    EchoServer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            // Takes every pending connection, not just one; each socket is the context of its own
            // connections and is deleted once it disconnects, so the server keeps no list.
            while (QTcpSocket *s = server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QTcpServer server;
};

class ReconnectNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(namespaceError, "");
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("ss-server")).isEmpty())
            << "ss-server (Debian package shadowsocks-libev) is not installed; scripts/install-deps.sh installs it";
        ASSERT_TRUE(echo.server.isListening());
        const QString fixtures = dir.filePath(QStringLiteral("fixtures"));
        ASSERT_TRUE(QDir().mkpath(fixtures + QStringLiteral("/acl")));
        // The single node here is the one chooseNode(0) picks at the end of SetUp.
        ASSERT_TRUE(writeFile(fixtures + QStringLiteral("/nodes.json"),
                              R"({"nodes": [{"node_id": "401", "node_name": "Moving", "icon": "jp", "node_type": 1,
                                  "host": 1, "port": 0, "password": "move-Pass-3", "method": "aes-256-cfb",
                                  "protocol": "origin", "obfs": "plain", "default": true}]})"));
        // Both rule files hold only [proxy_all], so every destination, loopback included, goes
        // through the node.
        for (const char *acl : {"/acl/china-list.acl", "/acl/all.acl"})
            ASSERT_TRUE(writeFile(fixtures + QLatin1String(acl), "[proxy_all]\n"));
        // echoPort already holds its value here, since the member initializers ran before SetUp.
        provider = std::make_unique<testsupport::ProviderProcess>(QStringList{
            "--fixtures", fixtures, "--option", "ss-nodes=on", "--option", "node-block=" + kBlock, "--option",
            QStringLiteral("echo-port=%1").arg(echoPort)});
        ASSERT_TRUE(provider->ready()) << provider->output().toStdString();

        // The three ports go into the Settings the app reads; savedSettings, captured when the
        // fixture was built, is put back in TearDown.
        Settings settings = Settings::current();
        settings.statPort = statPort;
        settings.echoPort = echoPort;
        settings.socksPort = socksPort;
        Settings::setCurrent(settings);
        for (const char *name : {"config", "data", "run"})
            ASSERT_TRUE(QDir(dir.path()).mkpath(QLatin1String(name)));
        ::chmod(QFile::encodeName(dir.filePath(QStringLiteral("run"))).constData(), 0700);
        // The runtime folder was set to mode 0700 just above, as the XDG base directory rules
        // want. These variables are set before the platform objects below are created, so the
        // paths those objects take from them lie inside dir.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.filePath(QStringLiteral("run"))));

        provider->useAsApi();
        HttpUtils::installTrust();
        run(PlatformConfig::instance().init());
        appCtrl = std::make_unique<AppCtrl>(dir.filePath("store"), dir.filePath("support"));
        ASSERT_TRUE(run(appCtrl->init()));
        updateCtrl = std::make_unique<UpdateCtrl>(*appCtrl);

        // The machine's own interfaces and routes, as the app and the host find them.
        platform = std::make_shared<LinuxPlatform>(testsupport::builtProgram(QStringLiteral("tarnfly-tunnel")));
        manager = std::make_unique<base::VPNManager>(platform);
        config = std::make_unique<base::GlobalConfig>(platform);
        std::tie(ui, hostEnd) = channel::LocalMessenger::createPair();
        // Unlike the statistics and tunnel suites, services.network stays as systemServices gives
        // it, so the host reads this namespace's own routes and interfaces.
        host::HostChannels::Services services = host::HostChannels::systemServices();
        services.openUrl = [](const QUrl &) { return false; };
        services.quit = [] {};
        host = std::make_unique<host::HostChannels>(hostEnd.get(), manager.get(), config.get(), services);
        VpnApi::setMessenger(ui.get());
        // No fixed adapter list is installed; the first test expects internetAdapter() to show
        // whatever address wan0 really holds.
        VpnApi::setAdapterSource({});

        linkCtrl = std::make_unique<LinkCtrl>(*appCtrl, *updateCtrl);
        link = linkCtrl.get();
        // LinkCtrl must settle in Closed before the node list is asked for.
        ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == State::Closed; }));
        run(link->queryNodeListTask());
        ASSERT_TRUE(link->chooseNode(0));
    }

    void TearDown() override
    {
        linkCtrl.reset();
        // platform is still alive here, so its tunnel's pid can be read; a pid of 0 means no
        // tunnel runs and nothing is killed.
        if (const qint64 pid = platform ? platform->tunnel()->processId() : 0; pid > 0)
            ::kill(pid_t(pid), SIGKILL);
        updateCtrl.reset();
        appCtrl.reset();
        VpnApi::setMessenger(nullptr);
        UdpPing::instance()->abandonAll();
        Settings::setCurrent(savedSettings);
        // host goes before manager and config because it was given raw pointers to them.
        host.reset();
        manager.reset();
        config.reset();
        provider.reset();
    }

    void connectLink()
    {
        link->touchVpn();
        // Waiting for either end state lets a failed connect end the wait early; the next
        // assertion then prints the provider's output.
        ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == State::Opened || link->linkStatus() == State::Closed; },
                              30000));
        ASSERT_EQ(link->linkStatus(), State::Opened) << provider->output().toStdString();
    }

    // A fresh connection through the tunnel's SOCKS port reaches the echo and back.
    bool echoThroughTunnel()
    {
        QTcpSocket client;
        // The tunnel's SOCKS5 listener is the proxy; the target is the local echo server, reached
        // through the node.
        client.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), socksPort));
        client.connectToHost(QHostAddress(QHostAddress::LocalHost), echo.server.serverPort());
        if (!waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }, 20000))
            return false;
        client.write("ping through the node");
        QByteArray back;
        // Connecting readyRead after the write loses nothing: Qt emits the signal only while the
        // event loop runs, which happens inside waitUntil.
        QObject::connect(&client, &QTcpSocket::readyRead, [&] { back += client.readAll(); });
        return waitUntil([&] { return back == "ping through the node"; }, 20000);
    }

    QTemporaryDir dir;
    const Settings savedSettings = Settings::current();
    const quint16 statPort = testsupport::freeUdpPort(QStringLiteral("127.0.0.1"));
    const quint16 echoPort = testsupport::freeUdpPort(kNodeAddress);
    // The probe closes when the lambda returns, leaving the port it got unbound for the tunnel to
    // listen on; 0 means no port could be had.
    const quint16 socksPort = [] {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : quint16(0);
    }();
    EchoServer echo;
    std::unique_ptr<testsupport::ProviderProcess> provider;
    std::unique_ptr<AppCtrl> appCtrl;
    std::unique_ptr<UpdateCtrl> updateCtrl;
    std::shared_ptr<LinuxPlatform> platform;
    std::unique_ptr<base::VPNManager> manager;
    std::unique_ptr<base::GlobalConfig> config;
    std::unique_ptr<channel::LocalMessenger> ui, hostEnd;
    std::unique_ptr<host::HostChannels> host;
    std::unique_ptr<LinkCtrl> linkCtrl;
    LinkCtrl *link = nullptr;
};

} // namespace

TEST_F(ReconnectNamespaceTest, ANewAddressWhileConnectedIsFollowedAndShown)
{
    ASSERT_NO_FATAL_FAILURE(connectLink());
    ASSERT_EQ(link->internetAdapter().ip.value_or(QString()), kFirst);
    ASSERT_TRUE(echoThroughTunnel());
    const qint64 firstTunnel = platform->tunnel()->processId();
    bool sawReconnecting = false;
    // The flag is OR-ed, so a later false after the reconnect cannot clear a true seen in between.
    QObject::connect(link, &LinkCtrl::reconnectingChanged, [&] { sawReconnecting |= link->reconnecting(); });

    // A new lease: the old address goes, another comes.
    ASSERT_TRUE(ip("addr del " + kFirst.toStdString() + "/24 dev wan0"));
    ASSERT_TRUE(ip("addr add " + kSecond.toStdString() + "/24 dev wan0"));
    // Deleting the address can take the default route with it, so the route is put back with
    // replace, which succeeds whether or not it survived.
    ASSERT_TRUE(ip("route replace default via 10.77.0.1 dev wan0"));

    // The deadline only guards against a hang.
    ASSERT_TRUE(waitUntil(
        [&] {
            // All three must hold at once: link open, new address shown, and no reconnect pending.
            return link->linkStatus() == State::Opened && link->internetAdapter().ip.value_or(QString()) == kSecond &&
                   !link->reconnecting();
        },
        60000))
        << "status " << int(link->linkStatus()) << ", address " << link->internetAdapter().ip.value_or("-").toStdString();
    EXPECT_TRUE(sawReconnecting) << "the screen was told the link was coming back";
    EXPECT_NE(platform->tunnel()->processId(), firstTunnel) << "a tunnel bound to where the machine is now";
    EXPECT_TRUE(echoThroughTunnel()) << "a new connection after the move";

    link->touchVpn();
    EXPECT_TRUE(waitUntil([&] { return link->linkStatus() == State::Closed; }, 15000));
    EXPECT_FALSE(link->reconnecting());
}

TEST_F(ReconnectNamespaceTest, AKilledTunnelIsReconnectedUnlessTheUserStopsIt)
{
    ASSERT_NO_FATAL_FAILURE(connectLink());
    const qint64 first = platform->tunnel()->processId();
    ASSERT_GT(first, 0);
    ::kill(pid_t(first), SIGKILL);
    // After the SIGKILL the app must first enter the reconnecting state, then reach Opened with
    // reconnecting cleared.
    ASSERT_TRUE(waitUntil([&] { return link->reconnecting(); }, 15000));
    ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == State::Opened && !link->reconnecting(); }, 60000));
    const qint64 second = platform->tunnel()->processId();
    EXPECT_NE(second, first);
    EXPECT_TRUE(echoThroughTunnel());

    // Killed again, and this time the user presses the button while it waits: it stays
    // closed, past the moment the first attempt would have come.
    link->setReconnectDelayScale(3.0);
    ::kill(pid_t(second), SIGKILL);
    // The delay scale of 3.0 stretches the wait before the attempt; reconnecting while still
    // Closed is that waiting stretch, where the touch must land.
    ASSERT_TRUE(waitUntil([&] { return link->reconnecting() && link->linkStatus() == State::Closed; }, 15000));
    link->touchVpn();
    EXPECT_FALSE(link->reconnecting());
    EXPECT_EQ(link->linkStatus(), State::Closed) << "the touch ended the reconnect rather than connecting";
    // A condition that is never true turns waitUntil into a plain 4 second wait that keeps events
    // flowing, so a pending reconnect would have had its chance.
    waitUntil([] { return false; }, 4000);
    EXPECT_EQ(link->linkStatus(), State::Closed);
    EXPECT_EQ(platform->tunnel()->processId(), 0) << "no tunnel was started after the user's touch";
}
