// The whole stack carrying traffic: LinkCtrl connects through the real channels to the
// host, TarnflyBase on its Linux backend starts the real tarnfly-tunnel, and the node the
// provider stand-in hands out is served by Debian's ss-server. A connection through the
// tunnel's SOCKS port reaches a local server by way of ss-server, the tunnel's byte totals
// reach LinkCtrl's samples, and disconnecting closes the SOCKS listener and the connection.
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

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QPointer>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using namespace tarnfly;
using base::platform::linux_::LinuxPlatform;
using base::platform::linux_::TunnelProcess;
using testsupport::run;
using testsupport::waitUntil;

namespace {

// A block of its own, so the node's address and echo never meet another test's.
const QString kBlock = QStringLiteral("127.0.11");
// The node's address, where the echo port is taken and ss-server is expected to run; kWanAddress
// is the address wan0 holds for host and app.
const QString kNodeAddress = kBlock + QStringLiteral(".1");
const QString kWanAddress = kBlock + QStringLiteral(".200");

// wan0 is the one default-route interface, and only kWanAddress maps to it; every other address
// gets an empty name.
class FakeNetwork final : public host::NetworkFacts {
public:
    QStringList defaultRouteInterfaces() const override { return {QStringLiteral("wan0")}; }
    QString interfaceOfAddress(const QString &address) const override
    {
        return address == kWanAddress ? QStringLiteral("wan0") : QString();
    }
};

quint16 freeTcpPort()
{
    QTcpServer probe;
    // Returns 0 when no port could be had; SetUp fails on that.
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // True only when the file opened and every byte was written.
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// Echoes every byte back and remembers where each connection came from: ss-server
// reaches it from 127.0.0.1, a direct connection from the tunnel's bind address.
class EchoServer : public QObject {
public:
    EchoServer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                // One entry per accepted connection, recorded before any data moves.
                peers << s->peerAddress().toString();
                QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QTcpServer server;
    QStringList peers;
};

class TunnelEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Checked first, so a missing ss-server fails with the install hint before any other setup
        // work.
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("ss-server")).isEmpty())
            << "ss-server (Debian package shadowsocks-libev) is not installed; scripts/install-deps.sh installs it";
        ASSERT_TRUE(dir.isValid());
        ASSERT_NE(statPort, 0) << "no free UDP port on 127.0.0.1";
        ASSERT_NE(echoPort, 0) << "no free UDP port on " << kNodeAddress.toStdString();
        ASSERT_NE(socksPort, 0) << "no free TCP port on 127.0.0.1";
        // The echo server started listening during member construction; this confirms it got a
        // port.
        ASSERT_TRUE(echo.server.isListening());

        // One node the tunnel speaks to (origin/plain), and rule files that send everything
        // through it, loopback included, so the fetch below has to cross ss-server. Port 0:
        // the stand-in takes one the system hands out.
        const QString fixtures = dir.filePath(QStringLiteral("fixtures"));
        ASSERT_TRUE(QDir().mkpath(fixtures + QStringLiteral("/acl")));
        ASSERT_TRUE(writeFile(fixtures + QStringLiteral("/nodes.json"),
                              R"({"nodes": [{"node_id": "301", "node_name": "Loopback", "icon": "jp", "node_type": 1,
                                  "host": 1, "port": 0, "password": "e2e-Pass-7", "method": "aes-256-cfb",
                                  "protocol": "origin", "obfs": "plain", "default": true}]})"));
        for (const char *acl : {"/acl/china-list.acl", "/acl/all.acl"})
            ASSERT_TRUE(writeFile(fixtures + QLatin1String(acl), "[proxy_all]\n"));
        provider = std::make_unique<testsupport::ProviderProcess>(QStringList{
            "--fixtures", fixtures, "--option", "ss-nodes=on", "--option", "node-block=" + kBlock, "--option",
            QStringLiteral("echo-port=%1").arg(echoPort)});
        ASSERT_TRUE(provider->ready()) << provider->output().toStdString();
        // The provider must print that it started ss-server on kNodeAddress, or the fetch below
        // could not cross it.
        ASSERT_TRUE(provider->output().contains(QStringLiteral("provider: ss-server ") + kNodeAddress))
            << "the stand-in did not start ss-server for its node:\n" << provider->output().toStdString();

        Settings settings = Settings::current();
        settings.statPort = statPort;
        settings.echoPort = echoPort;
        // The tunnel's SOCKS listener is expected on socksPort, which the test body connects to
        // twice.
        settings.socksPort = socksPort;
        Settings::setCurrent(settings);
        for (const char *name : {"config", "data", "run"})
            ASSERT_TRUE(QDir(dir.path()).mkpath(QLatin1String(name)));
        ::chmod(QFile::encodeName(dir.filePath(QStringLiteral("run"))).constData(), 0700);
        // The runtime folder was just set to mode 0700, as the XDG rules want. These variables are
        // set before the platform objects are created, so the folders those objects use lie inside
        // dir.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.filePath(QStringLiteral("run"))));

        provider->useAsApi();
        HttpUtils::installTrust();
        run(PlatformConfig::instance().init());
        appCtrl = std::make_unique<AppCtrl>(dir.filePath("store"), dir.filePath("support"));
        ASSERT_TRUE(run(appCtrl->init()));
        updateCtrl = std::make_unique<UpdateCtrl>(*appCtrl);

        // The real tunnel program, where the statistics suite starts a stub.
        platform = std::make_shared<LinuxPlatform>(testsupport::builtProgram(QStringLiteral("tarnfly-tunnel")));
        manager = std::make_unique<base::VPNManager>(platform);
        config = std::make_unique<base::GlobalConfig>(platform);
        std::tie(ui, hostEnd) = channel::LocalMessenger::createPair();
        host::HostChannels::Services services;
        services.openUrl = [](const QUrl &) { return false; };
        services.quit = [] {};
        // Fixed network facts keep the host's choice of wan0 independent of this machine's
        // interfaces.
        services.network = std::make_shared<FakeNetwork>();
        host = std::make_unique<host::HostChannels>(hostEnd.get(), manager.get(), config.get(), services);
        VpnApi::setMessenger(ui.get());
        VpnApi::setAdapterSource([] {
            NetworkAdapter wan;
            wan.name = "wan0";
            wan.ip = kWanAddress;
            return Result<QList<NetworkAdapter>>::success({wan});
        });

        linkCtrl = std::make_unique<LinkCtrl>(*appCtrl, *updateCtrl);
        link = linkCtrl.get();
        // LinkCtrl must reach Closed before the test body asks for the node list.
        ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Closed; }));
    }

    void TearDown() override
    {
        // Kills only while the pid still has the start time recorded in the test, so a reused pid
        // is left alone.
        if (tunnelPid > 0 && TunnelProcess::processStartTime(tunnelPid) == tunnelStart)
            ::kill(pid_t(tunnelPid), SIGKILL);
        linkCtrl.reset();
        updateCtrl.reset();
        appCtrl.reset();
        VpnApi::setAdapterSource({});
        VpnApi::setMessenger(nullptr);
        UdpPing::instance()->abandonAll();
        Settings::setCurrent(savedSettings);
        // host goes before manager and config, which it holds as raw pointers; the provider, and
        // with it the node, goes last.
        host.reset();
        manager.reset();
        config.reset();
        provider.reset();
    }

    QTemporaryDir dir;
    const Settings savedSettings = Settings::current();
    const quint16 statPort = testsupport::freeUdpPort(QStringLiteral("127.0.0.1"));
    const quint16 echoPort = testsupport::freeUdpPort(kNodeAddress);
    const quint16 socksPort = freeTcpPort();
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
    // Both stay 0 when no tunnel was started, and TearDown then kills nothing.
    qint64 tunnelPid = 0;
    quint64 tunnelStart = 0;
};

} // namespace

TEST_F(TunnelEndToEndTest, FetchThroughSocksCrossesSsServerAndTotalsReachLinkCtrl)
{
    run(link->queryNodeListTask());
    ASSERT_TRUE(link->chooseNode(0));
    link->touchVpn();
    ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Opened || link->linkStatus() == tarnfly::Link::State::Closed; }, 20000));
    // Recorded before Opened is asserted, so TearDown can kill the tunnel even when that assertion
    // fails.
    tunnelPid = platform->tunnel()->processId();
    tunnelStart = TunnelProcess::processStartTime(tunnelPid).value_or(0);
    ASSERT_EQ(link->linkStatus(), tarnfly::Link::State::Opened) << "the tunnel did not come up\n" << provider->output().toStdString();
    ASSERT_GT(tunnelPid, 0);

    // 256 KiB of random bytes there and back through the SOCKS port, checked by hash.
    QByteArray payload(256 * 1024, Qt::Uninitialized);
    // fillRange writes payload.size() / 4 words of 32 bits: 262144 / 4 = 65536 words, which cover
    // every byte of the uninitialized buffer.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(payload.data()), payload.size() / 4);
    QTcpSocket client;
    client.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), socksPort));
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), echo.server.serverPort());
    ASSERT_TRUE(waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }))
        << client.errorString().toStdString();
    client.write(payload);
    QByteArray back;
    // Connecting readyRead after the write loses nothing: the signal fires only while events run
    // inside waitUntil.
    QObject::connect(&client, &QTcpSocket::readyRead, [&] { back += client.readAll(); });
    // Waits for at least as many bytes as were sent, so the 20 second limit guards only against a
    // hang.
    ASSERT_TRUE(waitUntil([&] { return back.size() >= payload.size(); }, 20000))
        << back.size() << " of " << payload.size() << " bytes came back";
    EXPECT_EQ(QCryptographicHash::hash(back, QCryptographicHash::Sha256),
              QCryptographicHash::hash(payload, QCryptographicHash::Sha256));
    // ss-server reaches the echo from 127.0.0.1; a direct connection would come from the
    // tunnel's bind address.
    ASSERT_EQ(echo.peers.join(QLatin1Char(' ')).toStdString(), "127.0.0.1") << "the connection did not cross ss-server";

    // The tunnel's totals count the bytes just moved (at least: its datagrams also count
    // the SOCKS and address headers) and arrive in LinkCtrl's samples.
    ASSERT_TRUE(waitUntil(
        [&] {
            const QList<Statdata> samples = link->statList();
            // Both totals in the newest sample must reach at least 262144 bytes.
            return !samples.isEmpty() && samples.last().tSentData >= payload.size()
                && samples.last().tRecvData >= payload.size();
        },
        15000))
        << "the totals did not reach LinkCtrl: " << link->statList().size() << " samples";
    const Statdata last = link->statList().last();
    // The bound is 262144 + 65536 = 327680 bytes: room for headers, but not for a second copy of
    // the payload.
    EXPECT_LT(last.tSentData, payload.size() + 64 * 1024) << "far more counted than moved";
    EXPECT_LT(last.tRecvData, payload.size() + 64 * 1024) << "far more counted than moved";

    // Disconnect: the open connection ends and the SOCKS port stops listening.
    link->touchVpn();
    ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Closed; }, 15000));
    // Closing the link must also end the connection the tunnel was already carrying.
    EXPECT_TRUE(waitUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 5000))
        << "the proxied connection outlived the disconnect";
    QTcpSocket late;
    late.connectToHost(QHostAddress(QHostAddress::LocalHost), socksPort);
    // Connecting to the closed SOCKS port must end Unconnected with connection refused, not hang
    // or succeed.
    ASSERT_TRUE(waitUntil([&] { return late.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(late.error(), QAbstractSocket::ConnectionRefusedError) << "the SOCKS port still listens";
    // processStartTime has no value once tunnelPid no longer names a running process.
    EXPECT_FALSE(TunnelProcess::processStartTime(tunnelPid).has_value()) << "the tunnel process has ended";
}
