// The node list page in a window of its own, in this process, fed by a real link
// controller that loads the list from the provider stand-in over TLS and measures every
// node against the stand-in's UDP echoes: the four load views, the rows as they fill in,
// the check marks, choosing a node and the reload. Screenshots in English and Chinese.

#include "api/http/HttpUtils.h"
#include "api/vpn/UdpPing.h"
#include "api/vpn/VpnApi.h"
#include "config/DesignUnits.h"
#include "config/LocaleString.h"
#include "config/NoteConvert.h"
#include "config/PlatformConfig.h"
#include "ui/link/LinkCtrl.h"
#include "ui/main/AppCtrl.h"
#include "ui/welcome/UpdateCtrl.h"
#include "utils/Registry.h"
#include "tarnfly/Settings.h"

#include "HostHarness.h"
#include "ProviderProcess.h"
#include "QmlWindowFixture.h"
#include "QuickFind.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarnfly;
using testsupport::findInWindow;
using testsupport::run;
using testsupport::waitUntil;

namespace {

class NoNetwork final : public host::NetworkFacts {
public:
    QStringList defaultRouteInterfaces() const override { return {}; }
    QString interfaceOfAddress(const QString &) const override { return {}; }
};

// What each row should end as, in list order. The nodes sit on this suite's own
// loopback block; the echo port is the system's choice.
struct Row {
    const char *json;  // the node in the fixture
    const char *name;  // the name shown
    const char *type;  // the badge
    bool current;      // carries the check mark once node "c" is current
    QRgb colour;       // the latency colour after the sweep
};
const Row kRows[] = {
    {R"({"node_id":"c","node_name":"Tokyo","icon":"jp","node_type":4,"host":1,"echo":"delay:20"})", "Tokyo", "VIP",
     true, NoteConvert::kFast},
    {R"({"node_id":"b","node_name":"Seoul","icon":"kr","node_type":1,"host":2,"echo":"delay:450"})", "Seoul", "Free",
     false, NoteConvert::kMedium},
    {R"({"node_id":"c","node_name":"Tokyo again","node_type":2,"host":3,"echo":"delay:660"})", "Tokyo again", "Free",
     true, NoteConvert::kSlow},
    {R"({"node_id":"d","host":4,"echo":"silent"})", "", "Free", false, NoteConvert::kTimedOut},
};
constexpr int kRowCount = int(std::size(kRows));
const char kBlock[] = "127.0.9";

class NodeListPageTest : public testsupport::QmlWindowFixture, protected testsupport::HostHarness {
protected:
    NodeListPageTest() : HostHarness(std::make_shared<NoNetwork>()) {}

    static void SetUpTestSuite()
    {
        QmlWindowFixture::SetUpTestSuite();
        fixtures_ = std::make_unique<QTemporaryDir>();
        QByteArray nodes = "{\"nodes\":[";
        for (int i = 0; i < kRowCount; ++i)
            nodes += QByteArray(i ? "," : "") + kRows[i].json;
        nodes += "]}";
        QFile f(QDir(fixtures_->path()).filePath(QStringLiteral("nodes.json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(nodes);
    }
    static void TearDownTestSuite() { fixtures_.reset(); }

    void SetUp() override
    {
        ASSERT_NE(statPort, 0);
        ASSERT_NE(echoPort, 0);
        ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
        provider.useAsApi();
        Settings settings = Settings::current();
        settings.statPort = statPort;
        settings.echoPort = echoPort;
        Settings::setCurrent(settings);
        HttpUtils::installTrust();
        // The system's trust store is read on a worker thread; a slow first read (a
        // sanitizer build) is no part of what these tests look at.
        run(HttpUtils::trustReady(), 120000);
        run(PlatformConfig::instance().init());

        app = Registry::put(std::make_unique<AppCtrl>(dir.filePath("store"), dir.filePath("support")));
        ASSERT_TRUE(run(app->init()));
        update = Registry::put(std::make_unique<UpdateCtrl>(*app));
        VpnApi::setMessenger(ui.get());
        link = Registry::put(std::make_unique<LinkCtrl>(*app, *update));
        ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Closed; }));

        newEngine();
    }

    void TearDown() override
    {
        engine_.reset();
        // At once, not on a later turn of the loop.
        Registry::clear();
        // Sweeps still waiting for a silent node end now, after their controller, so
        // none goes on to probe the next node.
        UdpPing::instance()->abandonAll();
        VpnApi::setMessenger(nullptr);
        Settings::setCurrent(savedSettings);
    }

    // The page filling a window, as the link page's panel holds it.
    QQuickWindow *show(int width = 720, int height = 500)
    {
        return load("NodeListPage { anchors.fill: parent }", QSize(width, height));
    }

    // Shown: visible with every ancestor, and of some size.
    static bool shown(QQuickWindow *window, const QString &name)
    {
        QQuickItem *item = findInWindow(window, name);
        return item && item->isVisible() && item->width() > 0;
    }

    static QString text(QQuickWindow *window, const QString &name)
    {
        QQuickItem *item = findInWindow(window, name);
        return item ? item->property("text").toString() : QStringLiteral("<no %1>").arg(name);
    }

    static QRgb colour(QQuickWindow *window, const QString &name)
    {
        QQuickItem *item = findInWindow(window, name);
        return item ? item->property("color").value<QColor>().rgba() : 0;
    }

    static void click(QQuickWindow *window, const QString &name)
    {
        QQuickItem *item = findInWindow(window, name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    }

    static void screenshot(QQuickWindow *window, const QString &name)
    {
        QDir(testsupport::buildDir()).mkpath(QStringLiteral("screenshots/nodes"));
        EXPECT_TRUE(testsupport::saveScreenshot(window, QStringLiteral("nodes/%1").arg(name))) << name.toStdString();
    }

    // Each row's latency text, "" for a row the view has not made.
    static QStringList speeds(QQuickWindow *window)
    {
        QStringList out;
        for (int i = 0; i < kRowCount; ++i) {
            QQuickItem *item = findInWindow(window, QStringLiteral("nodeSpeed_%1").arg(i));
            out << (item ? item->property("text").toString() : QString());
        }
        return out;
    }

    static inline std::unique_ptr<QTemporaryDir> fixtures_;
    const Settings savedSettings = Settings::current();
    const quint16 statPort = testsupport::freeUdpPort(QStringLiteral("127.0.0.1"));
    const quint16 echoPort = testsupport::freeUdpPort(QString::fromLatin1(kBlock) + QStringLiteral(".1"));
    testsupport::ProviderProcess provider{
        {QStringLiteral("--fixtures"), fixtures_->path(), QStringLiteral("--option"),
         QStringLiteral("node-block=%1").arg(QString::fromLatin1(kBlock)), QStringLiteral("--option"),
         QStringLiteral("echo-port=%1").arg(echoPort)}};
    AppCtrl *app = nullptr;
    UpdateCtrl *update = nullptr;
    LinkCtrl *link = nullptr;
};

} // namespace

// The rows come in the service's order with their pictures, badges and names; the
// latency column fills in from the top, "-" in grey until a node is measured, then its
// value in its colour; every row with the current node's id carries the check mark.
TEST_F(NodeListPageTest, LatenciesFillInRowByRowWithTheirColours)
{
    QQuickWindow *window = show();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(shown(window, "customLoadingWidget")) << "nothing asked for yet";

    // Every change the column goes through, as the window shows it.
    QList<QStringList> seen;
    const auto record = [&] {
        const QStringList now = speeds(window);
        if (now.contains(QString()))
            return; // the rows are not all made yet
        if (seen.isEmpty() || seen.constLast() != now)
            seen << now;
    };
    QObject::connect(window, &QQuickWindow::afterAnimating, window, record);
    link->queryNodeList();
    ASSERT_TRUE(waitUntil([&] { return shown(window, "nodeRow_0"); }));
    // The silent node's two waits come after the others' echoes: it is still unmeasured.
    EXPECT_EQ(text(window, "nodeSpeed_3"), "-");
    EXPECT_EQ(colour(window, "nodeSpeed_3"), NoteConvert::kUnmeasured);
    screenshot(window, "list-filling-en");
    // The silent node takes two full waits; the rest answer at once.
    ASSERT_TRUE(waitUntil([&] { return text(window, "nodeSpeed_3") != "-"; }, 15000)) << speeds(window).join('|').toStdString();
    record();

    // From "-" to measured, one row at a time from the top. (The first row may come
    // measured at once when an earlier test left its good latency in the probe's cache.)
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.first().mid(1), QStringList(kRowCount - 1, QStringLiteral("-")));
    for (int step = 1; step < seen.size(); ++step) {
        int changed = 0;
        for (int i = 0; i < kRowCount; ++i) {
            if (seen[step][i] != seen[step - 1][i]) {
                ++changed;
                EXPECT_EQ(seen[step - 1][i], "-") << "row " << i << " measured once";
                for (int above = 0; above < i; ++above)
                    EXPECT_NE(seen[step][above], "-") << "row " << i << " before row " << above;
            }
        }
        EXPECT_EQ(changed, 1) << "step " << step;
    }
    EXPECT_GE(seen.size(), kRowCount);
    EXPECT_FALSE(seen.constLast().contains(QStringLiteral("-")));

    // Two rows share the current node's id: both carry the mark.
    ASSERT_TRUE(link->chooseNode(0));
    ASSERT_TRUE(waitUntil([&] { return shown(window, "nodeCheck_2"); }));

    for (int i = 0; i < kRowCount; ++i) {
        SCOPED_TRACE(i);
        const Row &r = kRows[i];
        EXPECT_EQ(text(window, QStringLiteral("nodeName_%1").arg(i)), r.name);
        EXPECT_EQ(text(window, QStringLiteral("nodeType_%1").arg(i)), r.type);
        EXPECT_EQ(colour(window, QStringLiteral("nodeSpeed_%1").arg(i)), r.colour)
            << text(window, QStringLiteral("nodeSpeed_%1").arg(i)).toStdString();
        EXPECT_EQ(shown(window, QStringLiteral("nodeCheck_%1").arg(i)), r.current);
        // The check column keeps its width, so every latency text sits at the same place.
        EXPECT_EQ(findInWindow(window, QStringLiteral("nodeSpeed_%1").arg(i))->x(),
                  findInWindow(window, "nodeSpeed_0")->x());
    }
    EXPECT_EQ(text(window, "nodeSpeed_3"), "TimeOut");
    // A picture the app does not carry, and no picture at all, fall back to the neutral one.
    for (int i : {1, 2, 3})
        EXPECT_TRUE(findInWindow(window, QStringLiteral("nodeIcon_%1").arg(i))->property("source").toString().endsWith("/node.svg"))
            << i;
    EXPECT_TRUE(findInWindow(window, "nodeIcon_0")->property("source").toString().endsWith("/jp.svg"));
    EXPECT_EQ(text(window, "nodeListHeaderNode"), "Node");
    EXPECT_EQ(text(window, "nodeListHeaderSpeed"), "Speed");
    screenshot(window, "list-en");

    setLanguage("zh_CN");
    EXPECT_EQ(text(window, "nodeListHeaderNode"), "节点");
    EXPECT_EQ(text(window, "nodeListHeaderSpeed"), "速度");
    EXPECT_EQ(text(window, "nodeSpeed_3"), "超时");
    EXPECT_EQ(text(window, "nodeType_0"), "VIP") << "shown as written in both languages";
    screenshot(window, "list-zh");
    window->resize(1100, 760);
    ASSERT_TRUE(waitUntil([&] { return findInWindow(window, "nodeListPage")->width() == 1100; }));
    screenshot(window, "list-zh-large");
    setLanguage("en_US");
    screenshot(window, "list-en-large");
}

// Tapping a row makes that very record the current node, saves it as the default and
// closes the panel; the check marks move with it.
TEST_F(NodeListPageTest, ChoosingARowMakesItCurrentAndClosesTheList)
{
    QQuickWindow *window = show();
    ASSERT_NE(window, nullptr);
    link->setShowNodeList(true);
    link->queryNodeList();
    ASSERT_TRUE(waitUntil([&] { return shown(window, "nodeRow_1"); }));
    EXPECT_FALSE(shown(window, "nodeCheck_0"));

    click(window, "nodeRow_1");
    EXPECT_FALSE(link->showNodeList());
    EXPECT_EQ(link->currentNode().nodeId, "b");
    EXPECT_EQ(app->readDefaultNode().nodeId, "b");
    ASSERT_TRUE(waitUntil([&] { return shown(window, "nodeCheck_1"); }));

    click(window, "nodeRow_2");
    EXPECT_EQ(link->currentNode().nodeId, "c");
    ASSERT_TRUE(waitUntil([&] { return shown(window, "nodeCheck_0") && shown(window, "nodeCheck_2"); }));
    EXPECT_FALSE(shown(window, "nodeCheck_1"));
    // The list's own record: the sweep's result reaches the current node too.
    ASSERT_TRUE(waitUntil([&] { return link->currentNode().speed > 200; }, 15000)) << link->currentNode().speed;
}

// A failed list shows the error view; its retry and the footer's reload both ask the
// service again, through the loading view, even though the language has not changed.
TEST_F(NodeListPageTest, FailedListShowsErrorAndRetryReloads)
{
    QQuickWindow *window = show();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(provider.setFault("nodelist", "refuse", {{"message", "busy"}}));
    link->queryNodeList();
    ASSERT_TRUE(waitUntil([&] { return shown(window, "customErrorWidget"); }));
    EXPECT_EQ(text(window, "customErrorText"), "Request Error") << "the view's own text, not the server's";
    screenshot(window, "error-en");
    setLanguage("zh_CN");
    screenshot(window, "error-zh");
    setLanguage("en_US");
    EXPECT_EQ(provider.requests("nodelist").size(), 1);

    provider.clearFaults();
    click(window, "customErrorRetry");
    ASSERT_TRUE(waitUntil([&] { return shown(window, "nodeRow_0"); }));
    EXPECT_EQ(provider.requests("nodelist").size(), 2);

    // The footer reloads a list that is held: loading first, then new records at "-".
    ASSERT_TRUE(waitUntil([&] { return text(window, "nodeSpeed_0") != "-"; }));
    ASSERT_TRUE(provider.setFault("nodelist", "body",
                                  {{"body", R"({"status":"success","data":[]})"}, {"content_type", "application/json"}}));
    click(window, "nodeListReload");
    EXPECT_TRUE(shown(window, "customLoadingWidget"));
    ASSERT_TRUE(waitUntil([&] { return shown(window, "customEmptyWidget"); }));
    EXPECT_EQ(provider.requests("nodelist").size(), 3);
    screenshot(window, "empty-en");
}
