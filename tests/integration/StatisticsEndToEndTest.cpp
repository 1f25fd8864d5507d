// From the tunnel's datagrams to the link controller's samples, with nothing faked but
// the machine's network adapters: LinkCtrl connects through the real channels to the
// host, TarnflyBase writes the container and starts the stub tunnel as a detached
// process, the stub sends its statistics where the app's document says, and LinkCtrl
// keeps them; closing stops the process and drops the samples.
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
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using namespace tarnfly;
using base::platform::linux_::LinuxPlatform;
using base::platform::linux_::TunnelProcess;
using testsupport::run;
using testsupport::waitUntil;

namespace {

// FakeNetwork and the adapter source both use this address, so host and app agree that wan0 holds
// it.
const QString kWanAddress = QStringLiteral("127.0.5.200");

// The machine's one way out, as the host sees it.
class FakeNetwork final : public host::NetworkFacts {
public:
    QStringList defaultRouteInterfaces() const override { return {QStringLiteral("wan0")}; }
    // Only kWanAddress maps to wan0; any other address gets an empty name.
    QString interfaceOfAddress(const QString &address) const override
    {
        return address == kWanAddress ? QStringLiteral("wan0") : QString();
    }
};

class StatisticsEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, but TearDown still runs.
        ASSERT_TRUE(dir.isValid());
        // A port of 0 means freeUdpPort found none.
        ASSERT_NE(statPort, 0) << "no free UDP port on 127.0.0.1";
        ASSERT_NE(echoPort, 0) << "no free UDP port on 127.0.5.1";
        // The statistics and echo ports are the system's choice, never 1090 or 5252: the
        // app itself or a second copy of this suite may hold those.
        Settings settings = Settings::current();
        settings.statPort = statPort;
        settings.echoPort = echoPort;
        Settings::setCurrent(settings);
        // The provider process must be serving before useAsApi points the app at it.
        ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
        // The Linux backend's folders (configuration, container, runtime) are this test's.
        for (const char *name : {"config", "data", "run"})
            ASSERT_TRUE(QDir(dir.path()).mkpath(QLatin1String(name)));
        ::chmod(QFile::encodeName(dir.filePath(QStringLiteral("run"))).constData(), 0700);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.filePath(QStringLiteral("run"))));

        provider.useAsApi();
        HttpUtils::installTrust();
        run(PlatformConfig::instance().init());
        appCtrl = std::make_unique<AppCtrl>(dir.filePath("store"), dir.filePath("support"));
        ASSERT_TRUE(run(appCtrl->init()));
        updateCtrl = std::make_unique<UpdateCtrl>(*appCtrl);

        // The stub program is started instead of tarnfly-tunnel; the datagrams it sends are what
        // the test body checks.
        platform = std::make_shared<LinuxPlatform>(testsupport::builtProgram(QStringLiteral("tarnfly-tunnel-stub")));
        manager = std::make_unique<base::VPNManager>(platform);
        config = std::make_unique<base::GlobalConfig>(platform);
        std::tie(ui, hostEnd) = channel::LocalMessenger::createPair();
        host::HostChannels::Services services;
        services.openUrl = [](const QUrl &) { return false; };
        services.quit = [] {};
        // The host gets the fixed FakeNetwork, so its choice of wan0 does not depend on this
        // machine's interfaces.
        services.network = std::make_shared<FakeNetwork>();
        host = std::make_unique<host::HostChannels>(hostEnd.get(), manager.get(), config.get(), services);
        VpnApi::setMessenger(ui.get());
        // The app side sees the same single adapter, wan0 at kWanAddress.
        VpnApi::setAdapterSource([] {
            NetworkAdapter wan;
            wan.name = "wan0";
            wan.ip = kWanAddress;
            return Result<QList<NetworkAdapter>>::success({wan});
        });

        linkCtrl = std::make_unique<LinkCtrl>(*appCtrl, *updateCtrl);
        link = linkCtrl.get();
        ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Closed; }));
    }

    // The pid is killed only while its start time still equals the one recorded in the test, so a
    // pid the system has reused for another process is left alone.
    void TearDown() override
    {
        // No tunnel outlives the test, whatever happened.
        if (tunnelPid > 0 && TunnelProcess::processStartTime(tunnelPid) == tunnelStart)
            ::kill(pid_t(tunnelPid), SIGKILL);
        // host is reset after the app side and before manager and config, which it holds as raw
        // pointers.
        linkCtrl.reset();
        updateCtrl.reset();
        appCtrl.reset();
        VpnApi::setAdapterSource({});
        VpnApi::setMessenger(nullptr);
        UdpPing::instance()->abandonAll();
        Settings::setCurrent(savedSettings);
        host.reset();
        manager.reset();
        config.reset();
    }

    QTemporaryDir dir;
    const Settings savedSettings = Settings::current();
    const quint16 statPort = testsupport::freeUdpPort(QStringLiteral("127.0.0.1"));
    const quint16 echoPort = testsupport::freeUdpPort(QStringLiteral("127.0.5.1"));
    // Built in the member initializers after echoPort, which is declared above it and so already
    // holds the chosen port.
    testsupport::ProviderProcess provider{
        {"--option", "node-block=127.0.5", "--option", QStringLiteral("echo-port=%1").arg(echoPort)}};
    std::unique_ptr<AppCtrl> appCtrl;
    std::unique_ptr<UpdateCtrl> updateCtrl;
    std::shared_ptr<LinuxPlatform> platform;
    std::unique_ptr<base::VPNManager> manager;
    std::unique_ptr<base::GlobalConfig> config;
    std::unique_ptr<channel::LocalMessenger> ui, hostEnd;
    std::unique_ptr<host::HostChannels> host;
    std::unique_ptr<LinkCtrl> linkCtrl;
    LinkCtrl *link = nullptr;
    // Both stay 0 when the test never got a tunnel, and TearDown then kills nothing.
    qint64 tunnelPid = 0;
    quint64 tunnelStart = 0;
};

} // namespace

TEST_F(StatisticsEndToEndTest, TunnelDatagramsBecomeLinkSamples)
{
    run(link->queryNodeListTask());
    ASSERT_TRUE(link->chooseNode(0));
    // Lower bound for every sample's beginTime.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    link->touchVpn();
    ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Opened || link->linkStatus() == tarnfly::Link::State::Closed; }, 20000));
    // Recorded before Opened is asserted, so TearDown can still kill a tunnel from a failed run.
    tunnelPid = platform->tunnel()->processId();
    // value_or(0) gives a start of 0 when the process is already gone.
    tunnelStart = TunnelProcess::processStartTime(tunnelPid).value_or(0);
    ASSERT_EQ(link->linkStatus(), tarnfly::Link::State::Opened) << "the tunnel did not come up";
    ASSERT_GT(tunnelPid, 0);

    // The stub counts 1024 bytes out and 4096 in per datagram, from its own start.
    ASSERT_TRUE(waitUntil([&] { return link->statList().size() >= 2; }, 10000)) << "no statistics arrived";
    // A copy, so later samples arriving during the checks do not change what is checked.
    const QList<Statdata> samples = link->statList();
    for (const Statdata &s : samples) {
        EXPECT_GE(s.beginTime, before);
        EXPECT_LE(s.beginTime, QDateTime::currentMSecsSinceEpoch());
        // Each sample carries one datagram's counts, and the totals keep the same 1:4 ratio: after
        // three datagrams tSentData is 3072 and tRecvData 12288.
        EXPECT_EQ(s.tx, 1024);
        EXPECT_EQ(s.rx, 4096);
        EXPECT_EQ(s.tSentData % 1024, 0);
        EXPECT_EQ(s.tRecvData, s.tSentData * 4);
    }
    // Both samples come from the same tunnel run, so they share its beginTime.
    EXPECT_EQ(samples[1].beginTime, samples[0].beginTime) << "one tunnel, one start";
    EXPECT_GT(samples[1].tSentData, samples[0].tSentData) << "the totals grow datagram by datagram";

    link->touchVpn();
    ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Closed; }, 15000));
    // Closing drops the samples; processStartTime finds nothing for the old pid once the process
    // has ended.
    EXPECT_TRUE(link->statList().isEmpty());
    EXPECT_FALSE(TunnelProcess::processStartTime(tunnelPid).has_value()) << "the tunnel process has ended";
}
