// The link page inside the app's own window, in this process: the app's entry against the
// provider stand-in, the host's real channel contract over the bridge's in-memory
// backend (which announces the tunnel up and down), statistics datagrams on a port the
// system hands out. The page closed and opened, in English and Chinese, at the design
// size and a larger window, with screenshots of each.

#include "api/vpn/VpnApi.h"
#include "ui/link/LinkCtrl.h"
#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"

#include "HostHarness.h"
#include "MainWindowLaunch.h"
#include "ProviderProcess.h"
#include "QuickFind.h"
#include "TestSupport.h"

#include "tarnfly/Settings.h"

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <gtest/gtest.h>

using namespace tarnfly;
using testsupport::waitUntil;
namespace TunnelStatus = base::platform::TunnelStatus;

namespace {

// The one address both the fake network facts and the adapter source give to wan0, so the panel's
// local address must come out as exactly this string.
const QString kWanAddress = QStringLiteral("127.0.17.200");

// Reports wan0 as the only default-route interface and maps only kWanAddress to it; every other
// address maps to an empty string.
class FakeNetwork final : public host::NetworkFacts {
public:
    QStringList defaultRouteInterfaces() const override { return {QStringLiteral("wan0")}; }
    QString interfaceOfAddress(const QString &address) const override
    {
        return address == kWanAddress ? QStringLiteral("wan0") : QString();
    }
};

QQuickItem *find(QQuickWindow *window, const char *name) { return testsupport::findInWindow(window, QLatin1String(name)); }

QString text(QQuickWindow *window, const char *name)
{
    // A missing item yields "<no name>" rather than an empty string, so a failed comparison names
    // the item that was not found.
    QQuickItem *item = find(window, name);
    return item ? item->property("text").toString() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

bool onScreen(QQuickWindow *window, const char *name)
{
    QQuickItem *item = find(window, name);
    for (QQuickItem *i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() <= 0)
            return false;
    return item && item->width() > 0;
}

void click(QQuickWindow *window, const char *name)
{
    QQuickItem *item = find(window, name);
    ASSERT_NE(item, nullptr) << name;
    QTest::mouseClick(window, Qt::LeftButton, {}, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
}

// Whole inside its section: the panel's and the bar's texts fit at either size, in
// either language (Chinese lines are taller).
void expectInside(QQuickWindow *window, const char *name, const char *container)
{
    QQuickItem *item = find(window, name);
    QQuickItem *box = find(window, container);
    ASSERT_NE(item, nullptr) << name;
    ASSERT_NE(box, nullptr) << container;
    // A positive implicit size is the size the text itself asks for, so text that overflows a
    // clamped width is still caught.
    const qreal w = item->implicitWidth() > 0 ? item->implicitWidth() : item->width();
    const qreal h = item->implicitHeight() > 0 ? item->implicitHeight() : item->height();
    const QRectF r = item->mapRectToScene(QRectF(0, 0, w, h));
    // Half a pixel of slack on each side absorbs rounding: a box at x 0 and 100 wide accepts
    // anything from -0.5 to 100.5.
    const QRectF outer = box->mapRectToScene(QRectF(0, 0, box->width(), box->height())).adjusted(-0.5, -0.5, 0.5, 0.5);
    EXPECT_TRUE(outer.contains(r)) << name << " " << r.x() << "," << r.y() << " " << r.width() << "x" << r.height()
                                   << " outside " << container << " at " << window->width();
}

void resize(QQuickWindow *window, int w, int h)
{
    window->resize(w, h);
    // Waits for the window to report the new size, then lets queued events run once before the
    // caller measures anything.
    ASSERT_TRUE(waitUntil([&] { return window->width() == w && window->height() == h; }));
    QTest::qWait(0);
}

void shoot(QQuickWindow *window, const QString &name)
{
    EXPECT_TRUE(testsupport::saveScreenshot(window, QStringLiteral("link-window-") + name)) << name.toStdString();
}

class LinkWindow : public testing::Test, protected testsupport::HostHarness {
protected:
    // The harness's host sees only the fake network; it also provides the platform and ui objects
    // the test uses.
    LinkWindow() : HostHarness(std::make_shared<FakeNetwork>()) {}
};

} // namespace

TEST_F(LinkWindow, ClosedAndOpenedInBothLanguagesAndSizes)
{
    Settings settings = Settings::current();
    settings.socksPort = 41080; // only written into the document
    Settings::setCurrent(settings);
    // A single wan0 adapter at kWanAddress; the source is cleared again at the end so it does not
    // leak into later tests in this process.
    VpnApi::setAdapterSource([] {
        NetworkAdapter wan;
        wan.name = "wan0";
        wan.ip = kWanAddress;
        return Result<QList<NetworkAdapter>>::success({wan});
    });
    // The in-memory backend answers a start with Connected and a stop with Disconnected, which is
    // what flips the link button and shows or removes the panel.
    platform->connection()->statusAfterStart = TunnelStatus::Connected;
    platform->connection()->statusAfterStop = TunnelStatus::Disconnected;

    testsupport::MainWindowLaunch launch;
    launch.echoBlock = QStringLiteral("127.0.17");
    {
        const QString error = launch.start(ui.get());
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }
    QQuickWindow *root = launch.root;
    AppCtrl *app = launch.app;
    const quint16 statPort = launch.statPort;
    ASSERT_TRUE(waitUntil([&] { return onScreen(root, "linkPage"); }));
    // The service's default node, measured by its echo.
    ASSERT_TRUE(waitUntil([&] { return text(root, "nodeButtonTitle") == "Tokyo 1"; }, 15000));
    ASSERT_TRUE(waitUntil([&] { return text(root, "nodeButtonSubtitle").endsWith(" ms"); }, 15000))
        << text(root, "nodeButtonSubtitle").toStdString();
    EXPECT_TRUE(text(root, "nodeButtonSubtitle").startsWith("Server Selected\n"));
    EXPECT_EQ(text(root, "linkWelcome"), "Welcome to use");
    // Kept so both loops below can return the window to the design size.
    const int designW = root->width(), designH = root->height();
    shoot(root, "closed-en");

    click(root, "linkButtonTap");
    // The list opened while connecting closes once the host reports the tunnel up.
    click(root, "nodeButton");
    // The list exists while the connect is pending; once the backend reports Connected it must be
    // gone.
    EXPECT_NE(find(root, "nodeListPage"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return onScreen(root, "trafficStatChart"); }, 15000));
    EXPECT_EQ(find(root, "nodeListPage"), nullptr);
    EXPECT_EQ(find(root, "linkButton")->property("symbol").toString(), "pause");
    // The panel fades in, then covers the bar.
    ASSERT_TRUE(waitUntil([&] { return !onScreen(root, "linkBottomBar"); }));
    QUdpSocket tunnel;
    // Now minus 3 h 1 min 2 s (3 × 3600000 + 62000 ms), so the elapsed time reads 03:01:02 and the
    // prefix check tolerates a few seconds' delay.
    const qint64 begin = QDateTime::currentMSecsSinceEpoch() - 3 * 3600000 - 62000;
    // Totals and rates in bytes: 52428800 / 1048576 gives "50.0 MB", 1258291 gives about 1.2 MB,
    // rx 1536000 about 1.46 MB shown as "1.5 MB", tx 2048 / 1024 gives "2.0 KB".
    tunnel.writeDatagram(QStringLiteral(R"({"begin_time":%1,"t_sent_data":1258291,"t_recv_data":52428800,"tx":2048,"rx":1536000})")
                             .arg(begin)
                             .toLatin1(),
                         QHostAddress::LocalHost, statPort);
    ASSERT_TRUE(waitUntil([&] { return text(root, "trafficReceived") == "50.0 MB"; }));
    EXPECT_EQ(text(root, "trafficSent"), "1.2 MB");
    EXPECT_EQ(text(root, "trafficReceivedRate"), "1.5 MB");
    EXPECT_EQ(text(root, "trafficSentRate"), "2.0 KB");
    EXPECT_EQ(text(root, "trafficLocalIp"), kWanAddress);
    EXPECT_EQ(text(root, "trafficRemoteServer"), "Tokyo 1S");
    EXPECT_TRUE(text(root, "trafficElapsed").startsWith("03:01:0")) << text(root, "trafficElapsed").toStdString();

    const char *const texts[] = {"trafficLocalLabel", "trafficRemoteLabel", "trafficTimeLabel", "trafficReceived",
                                 "trafficSentRateLabel", "trafficSentRate", "trafficElapsed",
                                 "trafficRemoteServer"};
    // Every panel text is checked at both sizes in both languages; Chinese runs last, so the two
    // checks after the loop see Chinese labels.
    for (const char *language : {"en", "zh"}) {
        app->updateLanguage(QLatin1String(language));
        for (auto [w, h, suffix] : {std::tuple{designW, designH, ""}, std::tuple{1080, 760, "-large"}}) {
            resize(root, w, h);
            for (const char *name : texts)
                expectInside(root, name, "trafficStatChart");
            shoot(root, QStringLiteral("opened-%1%2").arg(QLatin1String(language), QLatin1String(suffix)));
        }
    }
    EXPECT_EQ(text(root, "trafficTimeLabel"), QStringLiteral("连接时间"));
    EXPECT_EQ(text(root, "trafficMode"), QStringLiteral("智能模式"));

    // Disconnect: the bar is back, the samples gone.
    click(root, "linkButtonTap");
    ASSERT_TRUE(waitUntil([&] { return onScreen(root, "linkBottomBar") && !find(root, "trafficStatChart"); }));
    // Disconnecting must both close the link and drop every sample the panel had collected.
    ASSERT_TRUE(waitUntil([&] { return Registry::find<LinkCtrl>()->linkStatus() == tarnfly::Link::State::Closed; }));
    EXPECT_EQ(Registry::find<LinkCtrl>()->sampleCount(), 0);
    // The language is still Chinese from the loop above, so the subtitle's first line is the
    // Chinese "Server Selected".
    EXPECT_EQ(text(root, "nodeButtonSubtitle").section('\n', 0, 0), QStringLiteral("已选择服务"));
    const char *const bar[] = {"nodeButtonTitle", "nodeButtonSubtitle", "smartModeButtonSubtitle", "globalModeButtonMark"};
    // Runs Chinese then English and large then design size, leaving the window in English at its
    // design size when the test ends.
    for (const char *language : {"zh", "en"}) {
        app->updateLanguage(QLatin1String(language));
        for (auto [w, h, suffix] : {std::tuple{1080, 760, "-large"}, std::tuple{designW, designH, ""}}) {
            resize(root, w, h);
            for (const char *name : bar)
                expectInside(root, name, "linkBottomBar");
            shoot(root, QStringLiteral("closed-%1%2").arg(QLatin1String(language), QLatin1String(suffix)));
        }
    }
    // An empty source undoes the adapter list set at the start of the test.
    VpnApi::setAdapterSource({});
}
