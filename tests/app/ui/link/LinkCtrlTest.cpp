#include "ProviderProcess.h"
#include "TestSupport.h"

#include "api/http/HttpUtils.h"
#include "api/vpn/VpnApi.h"
#include "config/PlatformConfig.h"
#include "ui/link/LinkCtrl.h"
#include "ui/main/AppCtrl.h"
#include "ui/welcome/UpdateCtrl.h"
#include "utils/Registry.h"

#include "HostChannels.h"
#include "platform/memory/MemoryPlatform.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

using namespace tarnfly;
using testsupport::run;
using testsupport::waitUntil;
namespace TunnelStatus = base::platform::TunnelStatus;

namespace {

// The adapter the host confirms as the way out.
const QString kWanAddress = QStringLiteral("127.0.5.200");

class FakeNetwork final : public host::NetworkFacts {
public:
    QStringList defaultRouteInterfaces() const override { return {QStringLiteral("wan0")}; }
    QString interfaceOfAddress(const QString &address) const override
    {
        return address == kWanAddress ? QStringLiteral("wan0") : QString();
    }
};

class LinkCtrlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
        provider.useAsApi();
        HttpUtils::installTrust();
        run(PlatformConfig::instance().init());

        app = Registry::put(std::make_unique<AppCtrl>(dir.filePath("store"), dir.filePath("support")));
        ASSERT_TRUE(run(app->init()));
        auto updateCtrl = std::make_unique<UpdateCtrl>();
        updateCtrl->setSupportPath(app->supportPath());
        update = Registry::put(std::move(updateCtrl));

        platform = std::make_shared<base::platform::memory::MemoryPlatform>(dir.filePath("group"));
        manager = std::make_unique<base::VPNManager>(platform);
        config = std::make_unique<base::GlobalConfig>(platform);
        std::tie(ui, hostEnd) = channel::LocalMessenger::createPair();
        host::HostChannels::Services services;
        services.openUrl = [](const QUrl &) { return false; };
        services.quit = [] {};
        services.network = std::make_shared<FakeNetwork>();
        host = std::make_unique<host::HostChannels>(hostEnd.get(), manager.get(), config.get(), services);
        VpnApi::setMessenger(ui.get());
        VpnApi::setAdapterSource([] {
            NetworkAdapter lan, wan;
            lan.name = "lan0";
            lan.ip = "127.0.5.201";
            wan.name = "wan0";
            wan.ip = kWanAddress;
            return Result<QList<NetworkAdapter>>::success({lan, wan});
        });

        link = Registry::put(std::make_unique<LinkCtrl>());
        // The constructor asked the host for the status; "closed" comes back.
        ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == "closed"; }));
    }

    void TearDown() override
    {
        Registry::clear();
        VpnApi::setAdapterSource({});
        VpnApi::setMessenger(nullptr);
    }

    void sendSample(qint64 n)
    {
        QUdpSocket s;
        const QByteArray d = QStringLiteral(R"({"begin_time":1765900000000,"t_sent_data":%1,"t_recv_data":%2,"tx":%3,"rx":%4})")
                                 .arg(n * 1000).arg(n * 3000).arg(n).arg(n * 3).toLatin1();
        s.writeDatagram(d, QHostAddress::LocalHost, VpnApi::kStatPort);
    }

    Json sentConfig() const { return Json::parse(config->proxyConfig().toStdString()); }

    QTemporaryDir dir;
    testsupport::ProviderProcess provider{{"--option", "node-block=127.0.5"}};
    AppCtrl *app = nullptr;
    UpdateCtrl *update = nullptr;
    std::shared_ptr<base::platform::memory::MemoryPlatform> platform;
    std::unique_ptr<base::VPNManager> manager;
    std::unique_ptr<base::GlobalConfig> config;
    std::unique_ptr<channel::LocalMessenger> ui, hostEnd;
    std::unique_ptr<host::HostChannels> host;
    LinkCtrl *link = nullptr;
};

} // namespace

TEST_F(LinkCtrlTest, NodesAreProbedInListOrderOneAtATime)
{
    QStringList measuredOrder;
    QList<int> speedsBefore;
    QObject::connect(link, &LinkCtrl::nodeListChanged, [&] {
        const QList<NodeLink> nodes = link->nodeList();
        if (link->nodeListStatus() != LinkCtrl::LoadStatus::Success || speedsBefore.size() != nodes.size()) {
            speedsBefore.clear();
            for (const NodeLink &n : nodes)
                speedsBefore << n.speed;
            return;
        }
        // Each republish carries exactly one newly measured node.
        for (int i = 0; i < nodes.size(); ++i)
            if (nodes[i].speed != speedsBefore[i])
                measuredOrder << *nodes[i].nodeId;
        for (int i = 0; i < nodes.size(); ++i)
            speedsBefore[i] = nodes[i].speed;
    });

    run(link->queryNodeListTask());
    ASSERT_EQ(link->nodeListStatus(), LinkCtrl::LoadStatus::Success);
    ASSERT_EQ(link->nodeList().size(), 5);
    EXPECT_EQ(link->nodeListLanguage(), app->language());
    // Silent (104) and garbage (105) nodes end at -1, so all five change.
    ASSERT_TRUE(waitUntil([&] { return measuredOrder.size() == 5; }, 15000));
    EXPECT_EQ(measuredOrder, (QStringList{"101", "102", "103", "104", "105"}));

    const QList<NodeLink> nodes = link->nodeList();
    EXPECT_GE(nodes[0].speed, 0);   // 20 ms echo: a third of the round trip
    EXPECT_LT(nodes[0].speed, 100);
    EXPECT_GE(nodes[1].speed, 40);  // 150 ms echo
    EXPECT_GE(nodes[2].speed, 120); // 400 ms echo
    EXPECT_EQ(nodes[3].speed, -1);  // silent
    EXPECT_EQ(nodes[4].speed, -1);  // garbage
}

TEST_F(LinkCtrlTest, NodeListIsAskedAgainOnlyWhenItMustBe)
{
    const auto asked = [&] { return provider.requests("nodelist").size(); };
    run(link->queryNodeListTask());
    EXPECT_EQ(asked(), 1);
    run(link->queryNodeListTask());
    EXPECT_EQ(asked(), 1) << "same language, list held: no request";
    run(link->queryNodeListTask(true));
    EXPECT_EQ(asked(), 2) << "reload";
    app->updateLanguage(app->language() == "zh" ? "en" : "zh");
    run(link->queryNodeListTask());
    EXPECT_EQ(asked(), 3) << "language changed";

    ASSERT_TRUE(provider.setFault("nodelist", "refuse", {{"message", "busy"}}));
    run(link->queryNodeListTask(true));
    EXPECT_EQ(link->nodeListStatus(), LinkCtrl::LoadStatus::Error);
    EXPECT_FALSE(link->hasNodeList());
    provider.clearFaults();
    run(link->queryNodeListTask());
    EXPECT_EQ(link->nodeListStatus(), LinkCtrl::LoadStatus::Success) << "after a failure it asks again";

    ASSERT_TRUE(provider.setFault("nodelist", "body", {{"body", R"({"status":"success","data":[]})"}, {"content_type", "application/json"}}));
    run(link->queryNodeListTask(true));
    EXPECT_EQ(link->nodeListStatus(), LinkCtrl::LoadStatus::Empty);
    EXPECT_TRUE(link->hasNodeList());
    EXPECT_TRUE(link->nodeList().isEmpty());
}

TEST_F(LinkCtrlTest, ConnectAndDisconnectEndToEnd)
{
    // The system announces the tunnel as soon as it is started, and down when stopped.
    platform->connection()->statusAfterStart = TunnelStatus::Connected;
    platform->connection()->statusAfterStop = TunnelStatus::Disconnected;
    run(link->queryNodeListTask());

    struct Case {
        int mode;
        const char *acl;
    };
    for (const Case &c : {Case{LinkCtrl::kSmartMode, "china-list.acl"}, Case{LinkCtrl::kGlobalMode, "all.acl"}}) {
        SCOPED_TRACE(c.acl);
        ASSERT_TRUE(link->chooseNode(0));
        link->setMode(c.mode);
        QStringList statuses;
        auto conn = QObject::connect(link, &LinkCtrl::linkStatusChanged, [&] { statuses << link->linkStatus(); });

        link->touchVpn();
        EXPECT_EQ(link->linkStatus(), "opening") << "set before anything asynchronous";
        link->touchVpn(); // a second touch while opening does nothing
        ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == "opened"; }, 15000));
        EXPECT_EQ(platform->connection()->startCalls(), c.mode == LinkCtrl::kSmartMode ? 1 : 2);

        // The text the host received, key by key.
        const Json sent = sentConfig();
        EXPECT_EQ(sent["password"], "tokyo-1-pass");
        EXPECT_EQ(sent["method"], "aes-256-cfb");
        EXPECT_EQ(sent["protocol"], "auth_aes128_md5");
        EXPECT_EQ(sent["obfs"], "tls1.2_ticket_auth");
        EXPECT_TRUE(sent["udp"].is_string());
        EXPECT_EQ(sent["udp"], "true");
        const Json &cs = sent["client_settings"];
        EXPECT_EQ(cs["server"], "127.0.5.1");
        EXPECT_EQ(cs["server_port"], 8381);
        EXPECT_EQ(cs["bind_ifaddress"], kWanAddress.toStdString());
        EXPECT_EQ(cs["stat_address"], "127.0.0.1:1090");
        const QString acl = QString::fromStdString(cs["acl_file"].get<std::string>());
        EXPECT_EQ(acl, QDir(app->supportPath()).filePath(c.acl));
        EXPECT_TRUE(QFileInfo::exists(acl)) << "the rule file was fetched before the open";
        EXPECT_EQ(link->internetAdapter().ip, kWanAddress);

        for (int i = 1; i <= 3; ++i)
            sendSample(i);
        ASSERT_TRUE(waitUntil([&] { return link->statList().size() == 3; }));
        EXPECT_EQ(link->statList().last().tx, 3);

        link->touchVpn();
        EXPECT_EQ(link->linkStatus(), "closing");
        ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == "closed"; }));
        EXPECT_TRUE(link->statList().isEmpty()) << "the host's closed drops the samples";
        QObject::disconnect(conn);
        EXPECT_EQ(statuses.first(), "opening");
        EXPECT_TRUE(statuses.contains("opened"));
        EXPECT_EQ(statuses.last(), "closed");
    }
    // Both rule files are current now: the second connect downloaded nothing new.
    EXPECT_EQ(provider.requests("/acl/").size(), 2);
}

TEST_F(LinkCtrlTest, AFailedConnectEndsClosedWithANotification)
{
    run(link->queryNodeListTask());
    ASSERT_TRUE(link->chooseNode(0));
    sendSample(7);
    ASSERT_TRUE(waitUntil([&] { return link->statList().size() == 1; }));

    struct Case {
        const char *name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"node parameters refused", [&] { provider.setFault("accelerate", "refuse", {{"message", "expired"}}); }},
        {"rule file download fails", [&] {
             QFile::remove(QDir(app->supportPath()).filePath("china-list.acl"));
             provider.setFault("/acl/", "status", {{"status", "404"}, {"reason", "Not Found"}});
         }},
        // Another file than the list vouches for: never installed, so no connect.
        {"rule file swapped in transit", [&] {
             QFile::remove(QDir(app->supportPath()).filePath("china-list.acl"));
             provider.setFault("/acl/", "body", {{"body", "[bypass_all]\n"}, {"content_type", "text/plain"}});
         }},
        {"no node chosen", [&] { link->setCurrentNode(std::make_shared<NodeLink>()); }},
        {"no internet adapter", [&] {
             VpnApi::setAdapterSource([] { return Result<QList<NetworkAdapter>>::success({}); });
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        provider.clearFaults();
        c.arrange();
        QSignalSpy notified(link, &LinkCtrl::notify);
        link->touchVpn();
        EXPECT_EQ(link->linkStatus(), "opening");
        ASSERT_TRUE(notified.wait(15000));
        EXPECT_EQ(link->linkStatus(), "closed");
        EXPECT_EQ(notified.first().value(0).toString(), "Tips");
        EXPECT_EQ(notified.first().value(1).toString(), "Maybe No Internet");
        EXPECT_EQ(link->statList().size(), 1) << "a failed connect keeps the samples";
        EXPECT_EQ(platform->connection()->startCalls(), 0);
        ASSERT_TRUE(link->chooseNode(0));
    }
}

TEST_F(LinkCtrlTest, AFailedRuleFileListLeavesTheFilesAndConnects)
{
    run(link->queryNodeListTask());
    ASSERT_TRUE(link->chooseNode(0));
    ASSERT_TRUE(provider.setFault("acl", "refuse"));
    link->touchVpn();
    ASSERT_TRUE(waitUntil([&] { return platform->connection()->startCalls() == 1; }, 15000));
    EXPECT_EQ(link->linkStatus(), "opening");
    EXPECT_TRUE(provider.requests("/acl/").isEmpty()) << "nothing was downloaded";
}

TEST_F(LinkCtrlTest, ProviderDownEndsClosed)
{
    run(link->queryNodeListTask());
    ASSERT_TRUE(link->chooseNode(0));
    provider.stop();
    QSignalSpy notified(link, &LinkCtrl::notify);
    link->touchVpn();
    ASSERT_TRUE(notified.wait(20000));
    EXPECT_EQ(link->linkStatus(), "closed");
}

TEST_F(LinkCtrlTest, TouchDoesNothingOutsideClosedAndOpened)
{
    for (const char *status : {"", "opening", "closing", "error", "something else"}) {
        link->_updateStatus(QString::fromLatin1(status));
        link->touchVpn();
        EXPECT_EQ(link->linkStatus(), status);
    }
    link->_updateStatus(QVariant(qint64(2))); // not text: ignored
    EXPECT_EQ(link->linkStatus(), "something else");
    QTest::qWait(100);
    EXPECT_EQ(platform->connection()->startCalls(), 0);
    EXPECT_EQ(platform->connection()->stopCalls(), 0);
}

TEST_F(LinkCtrlTest, KeepsTheLast21Samples)
{
    for (int i = 1; i <= 25; ++i)
        sendSample(i);
    ASSERT_TRUE(waitUntil([&] { return !link->statList().isEmpty() && link->statList().last().tx == 25; }));
    ASSERT_EQ(link->statList().size(), 21);
    EXPECT_EQ(link->statList().first().tx, 5);
    link->_updateStatus(QStringLiteral("opened"));
    EXPECT_EQ(link->statList().size(), 21) << "only closed drops the samples";
}

TEST_F(LinkCtrlTest, DefaultNodeFromTheServiceThenFromTheStore)
{
    QSignalSpy changed(link, &LinkCtrl::currentNodeChanged);
    run(link->getDefaultNodeTask());
    // Nothing stored: the service's default node, measured before it is shown.
    EXPECT_EQ(link->currentNode().nodeId, "101");
    EXPECT_GE(link->currentNode().speed, 0);
    EXPECT_LT(link->currentNode().speed, 100);
    EXPECT_EQ(app->readDefaultNode().nodeId, "101") << "saved as the default node";

    // Now stored: shown at once with latency 0, then measured on the next turn.
    NodeLink hk;
    hk.nodeId = "102";
    hk.hostname = "127.0.5.2";
    hk.nodeName = "Hong Kong";
    app->saveDefaultNode(hk);
    const int defaultsAsked = provider.requests("nodelist&class=index").size()
                              + provider.requests("nodelist").size();
    auto task = link->getDefaultNodeTask();
    EXPECT_EQ(link->currentNode().nodeId, "102");
    EXPECT_EQ(link->currentNode().speed, 0);
    run(std::move(task));
    EXPECT_GE(link->currentNode().speed, 40);
    EXPECT_EQ(provider.requests("nodelist&class=index").size() + provider.requests("nodelist").size(), defaultsAsked)
        << "a stored node needs no request";
}
