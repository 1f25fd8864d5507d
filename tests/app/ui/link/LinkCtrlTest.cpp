#include "ProviderProcess.h"
#include "TestSupport.h"

#include "api/http/HttpUtils.h"
#include "api/vpn/StatListener.h"
#include "api/vpn/UdpPing.h"
#include "api/vpn/VpnApi.h"
#include "config/PlatformConfig.h"
#include "ui/link/LinkCtrl.h"
#include "ui/main/AppCtrl.h"
#include "ui/welcome/UpdateCtrl.h"
#include "tarnfly/Settings.h"

#include "HostHarness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>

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

// The steps behind the screen's actions, which only tests call directly.
class TestLinkCtrl : public LinkCtrl {
public:
    using LinkCtrl::LinkCtrl;
    using LinkCtrl::_updateStatus;
    using LinkCtrl::setCurrentNode;
};

class LinkCtrlTest : public ::testing::Test, protected testsupport::HostHarness {
protected:
    LinkCtrlTest() : HostHarness(std::make_shared<FakeNetwork>()) {}
    void SetUp() override
    {
        ASSERT_NE(statPort, 0) << "no free UDP port on 127.0.0.1";
        ASSERT_NE(echoPort, 0) << "no free UDP port on 127.0.5.1";
        ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
        provider.useAsApi();
        // The local ports are the system's choice, never 1090 or 5252: the app itself or a
        // second copy of this suite may hold those.
        Settings settings = Settings::current();
        settings.statPort = statPort;
        settings.echoPort = echoPort;
        settings.socksPort = 41080; // only written into the document
        Settings::setCurrent(settings);
        HttpUtils::installTrust();
        run(PlatformConfig::instance().init());

        appCtrl = std::make_unique<AppCtrl>(dir.filePath("store"), dir.filePath("support"));
        app = appCtrl.get();
        ASSERT_TRUE(run(app->init()));
        updateCtrl = std::make_unique<UpdateCtrl>(*app);
        update = updateCtrl.get();

        VpnApi::setMessenger(ui.get());
        VpnApi::setAdapterSource([] {
            NetworkAdapter lan, wan;
            lan.name = "lan0";
            lan.ip = "127.0.5.201";
            wan.name = "wan0";
            wan.ip = kWanAddress;
            return Result<QList<NetworkAdapter>>::success({lan, wan});
        });

        linkCtrl = std::make_unique<TestLinkCtrl>(*app, *update);
        link = linkCtrl.get();
        // The constructor asked the host for the status; "closed" comes back.
        ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Closed; }));
    }

    void TearDown() override
    {
        linkCtrl.reset();
        updateCtrl.reset();
        appCtrl.reset();
        // Sweeps still waiting for a silent node end now rather than stay suspended
        // past the end of the test.
        UdpPing::instance()->abandonAll();
        VpnApi::setAdapterSource({});
        VpnApi::setMessenger(nullptr);
        Settings::setCurrent(savedSettings);
    }

    void sendSample(qint64 n)
    {
        QUdpSocket s;
        const QByteArray d = QStringLiteral(R"({"begin_time":1765900000000,"t_sent_data":%1,"t_recv_data":%2,"tx":%3,"rx":%4})")
                                 .arg(n * 1000).arg(n * 3000).arg(n).arg(n * 3).toLatin1();
        s.writeDatagram(d, QHostAddress::LocalHost, statPort);
    }

    Json sentConfig() const { return Json::parse(config->proxyConfig().toStdString()); }

    QStringList providerArgs() const
    {
        return QStringList{"--option", "node-block=127.0.5", "--option", QStringLiteral("echo-port=%1").arg(echoPort)}
            + extraProviderArgs;
    }

    // More arguments for the stand-in of a derived suite (set in its SetUpTestSuite).
    static inline QStringList extraProviderArgs;

    const Settings savedSettings = Settings::current();
    const quint16 statPort = testsupport::freeUdpPort(QStringLiteral("127.0.0.1"));
    const quint16 echoPort = testsupport::freeUdpPort(QStringLiteral("127.0.5.1"));
    testsupport::ProviderProcess provider{providerArgs()};
    std::unique_ptr<AppCtrl> appCtrl;
    std::unique_ptr<UpdateCtrl> updateCtrl;
    AppCtrl *app = nullptr;
    UpdateCtrl *update = nullptr;
    std::unique_ptr<TestLinkCtrl> linkCtrl;
    TestLinkCtrl *link = nullptr;
};

} // namespace

TEST_F(LinkCtrlTest, NodesAreProbedInListOrderOneAtATime)
{
    // Each result is announced as one changed row of the list model, in list order,
    // and the row carries the node's new latency.
    QStringList measuredOrder;
    NodeListModel *model = link->nodeListModel();
    QObject::connect(model, &QAbstractItemModel::dataChanged, [&](const QModelIndex &from, const QModelIndex &to) {
        EXPECT_EQ(from, to) << "one row per result";
        if (!model->data(from, NodeListModel::SpeedRole).toInt())
            ADD_FAILURE() << "row " << from.row() << " announced before it was measured";
        measuredOrder << model->data(from, NodeListModel::NodeIdRole).toString();
    });
    int resets = 0;
    QObject::connect(model, &QAbstractItemModel::modelReset, [&] { ++resets; });

    run(link->queryNodeListTask());
    ASSERT_EQ(link->nodeListStatus(), Load::State::Success);
    ASSERT_EQ(link->nodeList().size(), 5);
    EXPECT_EQ(link->nodeListLanguage(), app->language());
    // Silent (104) and garbage (105) nodes end at -1, so all five change.
    ASSERT_TRUE(waitUntil([&] { return measuredOrder.size() == 5; }, 15000));
    EXPECT_EQ(measuredOrder, (QStringList{"101", "102", "103", "104", "105"}));
    EXPECT_EQ(resets, 1) << "the list is shown once, never rebuilt by the sweep";

    const QList<NodeLink> nodes = link->nodeList();
    EXPECT_GE(nodes[0].speed, 0);   // 20 ms echo: a third of the round trip
    EXPECT_GT(nodes[1].speed, 200); // 660 ms echo
    EXPECT_GE(nodes[2].speed, 120); // 400 ms echo
    EXPECT_EQ(nodes[3].speed, -1);  // silent
    EXPECT_EQ(nodes[4].speed, -1);  // garbage
}

// A node the service lists without a host name has nothing to measure: the sweep goes
// on to the next node instead of ending there.
TEST_F(LinkCtrlTest, SweepSkipsANodeWithoutHostName)
{
    ASSERT_TRUE(provider.setFault(
        "nodelist", "body",
        {{"body", R"({"status":"success","code":0,"data":[)"
                  R"({"node_id":"201","node_name":"Nameless","node_type":1,"icon":"jp"},)"
                  R"({"node_id":"202","node_name":"Empty","hostname":"","node_type":1,"icon":"jp"},)"
                  R"({"node_id":"102","node_name":"Hong Kong","hostname":"127.0.5.2","node_type":1,"icon":"hk"}]})"},
         {"content_type", "application/json"}}));
    run(link->queryNodeListTask());
    ASSERT_EQ(link->nodeListStatus(), Load::State::Success);
    ASSERT_EQ(link->nodeList().size(), 3);
    ASSERT_TRUE(waitUntil([&] { return link->nodeList()[2].speed != 0; }, 15000));
    EXPECT_GT(link->nodeList()[2].speed, 200) << "660 ms echo";
    EXPECT_EQ(link->nodeList()[0].speed, 0) << "not measured";
    EXPECT_EQ(link->nodeList()[1].speed, 0) << "not measured";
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
    EXPECT_EQ(link->nodeListStatus(), Load::State::Error);
    EXPECT_FALSE(link->hasNodeList());
    provider.clearFaults();
    run(link->queryNodeListTask());
    EXPECT_EQ(link->nodeListStatus(), Load::State::Success) << "after a failure it asks again";

    ASSERT_TRUE(provider.setFault("nodelist", "body", {{"body", R"({"status":"success","data":[]})"}, {"content_type", "application/json"}}));
    run(link->queryNodeListTask(true));
    EXPECT_EQ(link->nodeListStatus(), Load::State::Empty);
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
        auto conn = QObject::connect(link, &LinkCtrl::linkStatusChanged, [&] { statuses << tarnfly::Link::toText(link->linkStatus()); });

        link->touchVpn();
        EXPECT_EQ(link->linkStatus(), tarnfly::Link::State::Opening) << "set before anything asynchronous";
        link->touchVpn(); // a second touch while opening does nothing
        ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Opened; }, 15000));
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
        EXPECT_EQ(cs["stat_address"], QStringLiteral("127.0.0.1:%1").arg(statPort).toStdString());
        EXPECT_EQ(cs["listen_port"], 41080);
        const QString acl = QString::fromStdString(cs["acl_file"].get<std::string>());
        EXPECT_EQ(acl, QDir(app->supportPath()).filePath(c.acl));
        EXPECT_TRUE(QFileInfo::exists(acl)) << "the rule file was fetched before the open";
        EXPECT_EQ(link->internetAdapter().ip, kWanAddress);

        for (int i = 1; i <= 3; ++i)
            sendSample(i);
        ASSERT_TRUE(waitUntil([&] { return link->statList().size() == 3; }));
        EXPECT_EQ(link->statList().last().tx, 3);

        link->touchVpn();
        EXPECT_EQ(link->linkStatus(), tarnfly::Link::State::Closing);
        ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Closed; }));
        EXPECT_TRUE(link->statList().isEmpty()) << "the host's closed drops the samples";
        QObject::disconnect(conn);
        EXPECT_EQ(statuses.first(), "opening");
        EXPECT_TRUE(statuses.contains("opened"));
        EXPECT_EQ(statuses.last(), "closed");
    }
    // Both rule files are current now: the second connect downloaded nothing new.
    EXPECT_EQ(provider.requests("/acl/").size(), 2);
}

TEST_F(LinkCtrlTest, WhileOpenedOnlyTheTunnelsFiguresAreTaken)
{
    // The host reports the port the running tunnel sends its figures from; while the
    // link is opened another program writing to the statistics port is not shown, and
    // once it is closed figures are taken as they come again.
    QUdpSocket tunnel, stranger;
    ASSERT_TRUE(tunnel.bind(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(stranger.bind(QHostAddress::LocalHost, 0));
    platform->connection()->statusAfterStart = TunnelStatus::Connected;
    platform->connection()->statusAfterStop = TunnelStatus::Disconnected;
    platform->connection()->statSource = tunnel.localPort();
    run(link->queryNodeListTask());
    ASSERT_TRUE(link->chooseNode(0));
    const auto sample = [&](QUdpSocket &from, qint64 tx) {
        const QByteArray d =
            QStringLiteral(R"({"begin_time":1765900000000,"t_sent_data":1,"t_recv_data":2,"tx":%1,"rx":4})").arg(tx).toLatin1();
        from.writeDatagram(d, QHostAddress::LocalHost, statPort);
    };
    StatListener *listener = VpnApi::statListener();
    ASSERT_NE(listener, nullptr);

    link->touchVpn();
    ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Opened; }, 15000));
    // The host's answer follows "opened" over the channel: from then on the stranger's
    // figures are dropped.
    QElapsedTimer sinceSent;
    ASSERT_TRUE(waitUntil([&] {
        if (listener->dropped() > 0)
            return true;
        if (!sinceSent.isValid() || sinceSent.elapsed() > 50) {
            sample(stranger, 666);
            sinceSent.restart();
        }
        return false;
    }));
    const qsizetype shown = link->statList().size();
    sample(stranger, 666);
    sample(tunnel, 7);
    ASSERT_TRUE(waitUntil([&] { return link->statList().size() == shown + 1; }));
    EXPECT_EQ(link->statList().last().tx, 7) << "the stranger's figures came in before the tunnel's";

    link->touchVpn();
    ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Closed; }));
    sample(stranger, 9);
    ASSERT_TRUE(waitUntil([&] { return !link->statList().isEmpty() && link->statList().last().tx == 9; }));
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
        const char *message; // what the user reads
    };
    const char *const noInternet = "Maybe No Internet";
    const char *const ruleFile = "Connect failed: the rule file could not be fetched or verified";
    const Case cases[] = {
        {"node parameters refused", [&] { provider.setFault("accelerate", "refuse", {{"message", "expired"}}); }, noInternet},
        {"rule file download fails", [&] {
             QFile::remove(QDir(app->supportPath()).filePath("china-list.acl"));
             provider.setFault("/acl/", "status", {{"status", "404"}, {"reason", "Not Found"}});
         }, ruleFile},
        // Another file than the list vouches for: never installed, so no connect.
        {"rule file swapped in transit", [&] {
             QFile::remove(QDir(app->supportPath()).filePath("china-list.acl"));
             provider.setFault("/acl/", "body", {{"body", "[bypass_all]\n"}, {"content_type", "text/plain"}});
         }, ruleFile},
        {"no node chosen", [&] { link->setCurrentNode(std::make_shared<NodeLink>()); }, noInternet},
        {"no internet adapter", [&] {
             VpnApi::setAdapterSource([] { return Result<QList<NetworkAdapter>>::success({}); });
         }, noInternet},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        provider.clearFaults();
        c.arrange();
        QSignalSpy notified(link, &LinkCtrl::notify);
        link->touchVpn();
        EXPECT_EQ(link->linkStatus(), tarnfly::Link::State::Opening);
        ASSERT_TRUE(notified.wait(15000));
        EXPECT_EQ(link->linkStatus(), tarnfly::Link::State::Closed);
        EXPECT_EQ(notified.first().value(0).toString(), "Tips");
        EXPECT_EQ(notified.first().value(1).toString(), QLatin1String(c.message));
        EXPECT_EQ(link->statList().size(), 1) << "a failed connect keeps the samples";
        EXPECT_EQ(platform->connection()->startCalls(), 0);
        ASSERT_TRUE(link->chooseNode(0));
    }
}

TEST_F(LinkCtrlTest, AFailedRuleFileListLeavesTheFilesAndConnects)
{
    run(link->queryNodeListTask());
    ASSERT_TRUE(link->chooseNode(0));
    // A rule file from an earlier run: the host refuses an open whose rule file is missing.
    QFile kept(QDir(app->supportPath()).filePath("china-list.acl"));
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.write("[proxy_all]\n");
    kept.close();
    ASSERT_TRUE(provider.setFault("acl", "refuse"));
    link->touchVpn();
    ASSERT_TRUE(waitUntil([&] { return platform->connection()->startCalls() == 1; }, 15000));
    EXPECT_EQ(link->linkStatus(), tarnfly::Link::State::Opening);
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
    EXPECT_EQ(link->linkStatus(), tarnfly::Link::State::Closed);
}

TEST_F(LinkCtrlTest, TouchDoesNothingOutsideClosedAndOpened)
{
    for (const char *status : {"", "opening", "closing", "error", "something else"}) {
        link->_updateStatus(QString::fromLatin1(status));
        link->touchVpn();
        EXPECT_EQ(link->linkStatus(), tarnfly::Link::fromText(QString::fromLatin1(status)));
    }
    // Words the host does not send read as Unknown.
    EXPECT_EQ(link->linkStatus(), tarnfly::Link::State::Unknown);
    link->_updateStatus(QStringLiteral("opening"));
    link->_updateStatus(QVariant(qint64(2))); // not text: ignored
    EXPECT_EQ(link->linkStatus(), tarnfly::Link::State::Opening);
    // The channel keeps messages in order: once a status question has its answer, any
    // "open" or "close" sent before it has reached the host.
    ASSERT_TRUE(run(VpnApi::status()).ok());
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

TEST_F(LinkCtrlTest, StatisticsPortHeldElsewhereIsShownAsNoFigures)
{
    EXPECT_FALSE(link->statsUnavailable());
    EXPECT_TRUE(link->statsError().isEmpty());

    // Another program holds the statistics port when the controller opens its listener.
    QUdpSocket other;
    const quint16 held = testsupport::freeUdpPort(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(other.bind(QHostAddress(QHostAddress::LocalHost), held, QAbstractSocket::DontShareAddress))
        << "port " << held << " was taken before the test could hold it";
    Settings settings = Settings::current();
    settings.statPort = held;
    Settings::setCurrent(settings);
    LinkCtrl second(*app, *update);
    // (Its question to the host is answered before it goes.)
    ASSERT_TRUE(waitUntil([&] { return second.linkStatus() == tarnfly::Link::State::Closed; }));
    EXPECT_TRUE(second.statsUnavailable());
    EXPECT_TRUE(second.statsError().contains(QStringLiteral("127.0.0.1:%1").arg(held))) << second.statsError().toStdString();
}

namespace {

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
}

// Lowers this process's descriptor limit while alive.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit()
    {
        if (ok_)
            ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

} // namespace

TEST_F(LinkCtrlTest, NodePickedWhileTheStartNodeIsMeasuredStaysPicked)
{
    // The stored start node is silent: its measurement takes two full waits (shortened
    // here), and the user picks another node meanwhile.
    UdpPing *probe = UdpPing::instance();
    const auto savedWait = probe->echoWait();
    probe->setEchoWait(std::chrono::milliseconds(200));
    NodeLink silent;
    silent.nodeId = "104";
    silent.hostname = "127.0.5.4";
    app->saveDefaultNode(silent);

    auto task = link->getDefaultNodeTask();
    EXPECT_EQ(link->currentNode().nodeId, "104");
    // The task ran up to the probe and waits for its echo: the measurement is under way.
    ASSERT_FALSE(task.isReady());
    NodeLink picked;
    picked.nodeId = "102";
    picked.hostname = "127.0.5.2";
    link->setCurrentNode(std::make_shared<NodeLink>(picked));
    run(std::move(task));
    probe->setEchoWait(savedWait);

    EXPECT_EQ(link->currentNode().nodeId, "102") << "the user's pick is not put back";
    EXPECT_EQ(app->readDefaultNode().nodeId, "102") << "and it stays the saved default";
}

TEST_F(LinkCtrlTest, NodePickedWhileTheStartNodeIsFetchedStaysPicked)
{
    // Nothing stored: the service's default node is asked for and measured, and the
    // user picks a node before that is done.
    ASSERT_FALSE(app->readDefaultNode().nodeId.has_value());
    auto task = link->getDefaultNodeTask();
    NodeLink picked;
    picked.nodeId = "103";
    picked.hostname = "127.0.5.3";
    link->setCurrentNode(std::make_shared<NodeLink>(picked));
    run(std::move(task));
    EXPECT_EQ(provider.requests("nodelist").size(), 1) << "the default node was asked for";
    EXPECT_EQ(link->currentNode().nodeId, "103");
    EXPECT_EQ(app->readDefaultNode().nodeId, "103");
}

// A node list longer than the descriptor limit: every node is measured, in list
// order, because no probe keeps its socket after its echo.
class LinkCtrlLongListTest : public LinkCtrlTest {
protected:
    static constexpr int kNodes = 300;

    static void SetUpTestSuite()
    {
        fixtures_ = std::make_unique<QTemporaryDir>();
        Json nodes = Json::array();
        for (int i = 0; i < kNodes; ++i) {
            // 127.0.6.1 ... 127.0.7.45: this suite's own addresses.
            const QString host = QStringLiteral("127.0.%1.%2").arg(6 + i / 255).arg(1 + i % 255);
            nodes.push_back({{"node_id", QStringLiteral("n%1").arg(i).toStdString()},
                             {"node_name", QStringLiteral("Node %1").arg(i).toStdString()},
                             {"hostname", host.toStdString()}});
        }
        QFile f(QDir(fixtures_->path()).filePath(QStringLiteral("nodes.json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(Json{{"nodes", nodes}}.dump()));
        f.close();
        extraProviderArgs = {QStringLiteral("--fixtures"), fixtures_->path()};
    }
    static void TearDownTestSuite()
    {
        extraProviderArgs.clear();
        fixtures_.reset();
    }

    static inline std::unique_ptr<QTemporaryDir> fixtures_;
};

TEST_F(LinkCtrlLongListTest, SweepMeasuresEveryNodeUnderALowDescriptorLimit)
{
    // Every echo is up before the sweep starts.
    ASSERT_TRUE(waitUntil([&] { return provider.output().contains(QStringLiteral("echo 127.0.7.45:")); }))
        << provider.output().toStdString();

    int republished = 0;
    QObject::connect(link->nodeListModel(), &QAbstractItemModel::dataChanged, [&] { ++republished; });
    // Far fewer descriptors than nodes, with room for what the process holds already.
    const int open = openDescriptors();
    const rlim_t limit = rlim_t(std::max(open + 64, 128));
    ASSERT_LT(limit, rlim_t(kNodes - 100)) << open << " descriptors open before the sweep";
    {
        DescriptorLimit lowered(limit);
        ASSERT_TRUE(lowered.ok());
        run(link->queryNodeListTask());
        ASSERT_EQ(link->nodeList().size(), kNodes);
        // One changed row per measured node.
        ASSERT_TRUE(waitUntil([&] { return republished == kNodes; }, 60000)) << republished;
    }
    const QList<NodeLink> nodes = link->nodeList();
    int unreachable = 0;
    for (int i = 0; i < kNodes; ++i) {
        EXPECT_EQ(nodes[i].nodeId, QStringLiteral("n%1").arg(i)) << "list order kept";
        if (nodes[i].speed < 0)
            ++unreachable;
    }
    EXPECT_EQ(unreachable, 0);
}
