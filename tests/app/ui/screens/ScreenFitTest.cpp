// Every screen and dialog the app shows, as a user meets it: the app's own window and
// fonts from its entry, against the provider stand-in, the host's real channel contract
// over the bridge's in-memory backend (which announces the tunnel up and down), in
// English and Chinese, at the design size and a large window. On each, every text is
// whole (nothing elided or cut) and no text lies over another; a notification lies over
// no control. Each row saves a screenshot under <build>/screenshots/screen-fit/.

#include "api/http/model/VersionInfo.h"
#include "api/vpn/VpnApi.h"
#include "ui/about/DialogRunner.h"
#include "ui/link/LinkCtrl.h"
#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"
#include "widget/ScreenNotices.h"

#include "HostHarness.h"
#include "MainWindowLaunch.h"
#include "QuickFind.h"
#include "ScreenFit.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QPointer>
#include <QQuickWindow>
#include <QTest>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <ostream>

using namespace tarnfly;
using testsupport::waitUntil;
namespace TunnelStatus = base::platform::TunnelStatus;

namespace {

const QString kWanAddress = QStringLiteral("127.0.31.200");
// Long enough to need the room a node name has anywhere it shows.
const QString kLongNode = QStringLiteral("Los Angeles Premium Line 12");

class FakeNetwork final : public host::NetworkFacts {
public:
    QStringList defaultRouteInterfaces() const override { return {QStringLiteral("wan0")}; }
    QString interfaceOfAddress(const QString &address) const override
    {
        return address == kWanAddress ? QStringLiteral("wan0") : QString();
    }
};

// The shipped nodes, the default one with a long name; it echoes, the others too.
QByteArray nodesFixture()
{
    QFile shipped(QDir(testsupport::sourceDir()).filePath(QStringLiteral("tools/provider/fixtures/nodes.json")));
    if (!shipped.open(QIODevice::ReadOnly))
        return {};
    return shipped.readAll().replace("\"Tokyo 1\"", ('"' + kLongNode + '"').toUtf8());
}

// One launch for the program: the app's entry runs once per process.
struct Launch : testsupport::HostHarness {
    Launch() : HostHarness(std::make_shared<FakeNetwork>()) {}
    testsupport::MainWindowLaunch launch;
    std::unique_ptr<DialogRunner> dialogs;
    std::optional<QCoro::Task<bool>> shownDialog;
    QPointer<QObject> dialog;
    QString error;
};

Launch *run = nullptr;

// A window of its own that a row shows instead of the root (the start error window).
QPointer<QQuickWindow> ownWindow;

QQuickItem *find(const QString &name) { return run->launch.find(name); }

bool onScreen(const QString &name)
{
    QQuickItem *item = find(name);
    for (QQuickItem *i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() <= 0)
            return false;
    return item && item->width() > 0 && item->height() > 0;
}

QString text(const QString &name)
{
    QQuickItem *item = find(name);
    return item ? item->property("text").toString() : QStringLiteral("<no %1>").arg(name);
}

bool click(const QString &name)
{
    QQuickItem *item = find(name);
    if (!item || !onScreen(name))
        return false;
    QTest::mouseClick(run->launch.root, Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    return true;
}

// Positioners and layouts place their children when the window is polished: a frame
// drawn (and one more turn for bindings that follow a size) puts everything in place.
void settle()
{
    (void)run->launch.root->grabWindow();
    QTest::qWait(0);
    (void)run->launch.root->grabWindow();
}

// Shows a dialog through the app's own runner, as the start checks and the update check
// show theirs; empty, or why it did not come.
QString showDialog(const QString &file, const QVariantMap &properties, const QString &name)
{
    QObject::connect(run->dialogs.get(), &DialogRunner::opened, run->dialogs.get(),
                     [](QObject *dialog) { run->dialog = dialog; }, Qt::SingleShotConnection);
    run->shownDialog.emplace(run->dialogs->show(file, properties));
    return waitUntil([&] { return onScreen(name); }) ? QString() : name + QStringLiteral(" not shown");
}

void closeDialog()
{
    if (run->shownDialog && !run->shownDialog->isReady()) {
        // As a click outside it does.
        if (run->dialog)
            QMetaObject::invokeMethod(run->dialog, "close");
        EXPECT_TRUE(waitUntil([] { return run->shownDialog->isReady(); }));
    }
    run->shownDialog.reset();
}

QString openPage(const QString &nav, const QString &page)
{
    if (!onScreen(page) && !click(nav))
        return QStringLiteral("no ") + nav;
    return waitUntil([&] { return onScreen(page); }, 10000) ? QString() : page + QStringLiteral(" not shown");
}

// A tunnel sample whose rates have three digits before the point in their unit.
void sendThreeDigitSample()
{
    QUdpSocket tunnel;
    const qint64 begin = QDateTime::currentMSecsSinceEpoch() - 101 * 3600000LL - 62000;
    tunnel.writeDatagram(QStringLiteral(R"({"begin_time":%1,"t_sent_data":%2,"t_recv_data":%3,"tx":%4,"rx":%5})")
                             .arg(begin)
                             .arg(qint64(987) * 1024 * 1024 * 1024 + 600LL * 1024 * 1024)
                             .arg(qint64(555) * 1024 * 1024 + 300 * 1024)
                             .arg(999 * 1024 + 900)
                             .arg(512 * 1024)
                             .toLatin1(),
                         QHostAddress::LocalHost, run->launch.statPort);
}

// Shows the start error window as start-up does when it cannot go on, through the app's
// engine (its translator and fonts): at its own size, or at `size` when larger.
QString showStartError(QSize size)
{
    auto *engine = qobject_cast<QQmlApplicationEngine *>(qmlEngine(run->launch.root));
    if (!engine)
        return QStringLiteral("no engine");
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Tarnfly/main/StartupError.qml")));
    QObject *made = component.create();
    ownWindow = qobject_cast<QQuickWindow *>(made);
    if (!ownWindow) {
        delete made;
        return QStringLiteral("the start error window was not made: ") + component.errorString();
    }
    if (size.width() > ownWindow->width())
        ownWindow->resize(size);
    return QTest::qWaitForWindowExposed(ownWindow) ? QString() : QStringLiteral("the start error window is not shown");
}

void closeOwnWindow()
{
    delete ownWindow.data();
}

// The welcome screen, shown again in the root in place of the main window, as the user
// meets it before the start checks are through.
QString showWelcome(bool shown)
{
    QQuickItem *welcome = find(QStringLiteral("rootWelcome"));
    QQuickItem *main = find(QStringLiteral("rootMain"));
    if (!welcome || !main)
        return QStringLiteral("no welcome or main loader");
    main->setVisible(!shown);
    welcome->setProperty("active", shown);
    if (!shown)
        return {};
    return waitUntil([] { return onScreen(QStringLiteral("welcomeLoading")); }) ? QString()
                                                                                : QStringLiteral("no welcome screen");
}

struct Screen {
    const char *name;
    std::function<QString()> open;  // empty, or why the screen is not there
    std::function<void()> close;    // back to the link page with nothing over it
    std::function<void()> extra;    // what this screen owes besides fitting
};

void noExtra() {}

// The agreement's paragraph at rest shows whole lines: every line is one step tall (the
// paragraph's height is a whole number of steps), the view is a whole number of steps
// tall, and it rests on a step when it opens and after the user has scrolled to its end.
void agreementShowsWholeLines()
{
    QQuickItem *scroll = find(QStringLiteral("mustReadScroll"));
    QQuickItem *paragraph = find(QStringLiteral("mustReadText"));
    ASSERT_TRUE(scroll && paragraph);
    const qreal step = paragraph->property("lineStep").toReal();
    ASSERT_GT(step, 0) << "the paragraph names no line height";
    const auto whole = [step](qreal v) {
        const qreal rest = std::fmod(v, step);
        return rest < 0.5 || step - rest < 0.5;
    };
    const qreal content = paragraph->property("contentHeight").toReal();
    EXPECT_TRUE(whole(content)) << content << " is not a whole number of " << step << " px lines";
    if (content <= scroll->height() + 0.5)
        return;
    EXPECT_TRUE(whole(scroll->height())) << "the view shows " << scroll->height() / step << " lines";
    EXPECT_TRUE(whole(scroll->property("contentY").toReal())) << "opened at " << scroll->property("contentY").toReal();
    // The user drags the bar part of the way down, and lets go.
    QQuickItem *bar = find(QStringLiteral("mustReadScrollBar"));
    ASSERT_NE(bar, nullptr);
    QQuickWindow *root = run->launch.root;
    const QPoint from = bar->mapToScene(QPointF(bar->width() / 2, bar->height() * 0.1)).toPoint();
    const QPoint to = bar->mapToScene(QPointF(bar->width() / 2, bar->height() * 0.37)).toPoint();
    QTest::mousePress(root, Qt::LeftButton, {}, from);
    for (int i = 1; i <= 10; ++i)
        QTest::mouseMove(root, from + (to - from) * i / 10);
    QTest::mouseRelease(root, Qt::LeftButton, {}, to);
    settle();
    EXPECT_GT(scroll->property("contentY").toReal(), 0) << "the bar did not scroll the paragraph";
    EXPECT_TRUE(whole(scroll->property("contentY").toReal()))
        << "rests at " << scroll->property("contentY").toReal() / step << " lines down";
    scroll->setProperty("contentY", 0);
}

const Screen kScreens[] = {
    {"welcome", [] { return showWelcome(true); }, [] { showWelcome(false); },
     [] {
         EXPECT_TRUE(onScreen(QStringLiteral("welcomeLogo")));
         EXPECT_FALSE(onScreen(QStringLiteral("linkPage"))) << "the main window is not under it";
     }},
    {"start_error", [] { return showStartError(run->launch.root->size()); }, closeOwnWindow,
     [] {
         const bool zh = run->launch.app->language() == QLatin1String("zh");
         QQuickItem *headline = ownWindow ? testsupport::findInWindow(ownWindow, QStringLiteral("startupErrorText")) : nullptr;
         ASSERT_NE(headline, nullptr);
         EXPECT_EQ(headline->property("text").toString(),
                   zh ? QStringLiteral("塔恩飞加速无法启动。") : QStringLiteral("Tarnfly Speed cannot start."));
     }},
    {"agreement",
     [] {
         return showDialog(QStringLiteral("ui/about/MustReadDialog.qml"), {}, QStringLiteral("mustReadAgree"));
     },
     [] {
         click(QStringLiteral("mustReadAgree"));
         closeDialog();
     },
     agreementShowsWholeLines},
    {"updater",
     [] {
         VersionInfo current, offered;
         current.versionName = QStringLiteral("9.8.7");
         current.versionCode = QStringLiteral("300");
         offered.versionName = QStringLiteral("10.20.300");
         offered.versionCode = QStringLiteral("4000");
         offered.updateType = 2;
         offered.url = QStringLiteral("https://web.tarnfly.test/download/");
         return showDialog(QStringLiteral("ui/about/UpdaterDialog.qml"),
                           DialogRunner::updaterProperties(current, offered), QStringLiteral("updaterUpgrade"));
     },
     closeDialog,
     [] {
         EXPECT_EQ(text(QStringLiteral("updaterNewVersion")), QStringLiteral("10.20.300(4000)"));
         EXPECT_EQ(text(QStringLiteral("updaterCurrentVersion")), QStringLiteral("9.8.7(300)"));
     }},
    {"link",
     [] {
         const QString error = openPage(QStringLiteral("navLink"), QStringLiteral("linkPage"));
         if (!error.isEmpty())
             return error;
         return waitUntil([] { return text(QStringLiteral("nodeButtonTitle")) == kLongNode; }, 15000)
                    ? QString()
                    : QStringLiteral("the default node is not shown");
     },
     [] {}, noExtra},
    {"node_list",
     [] {
         if (!click(QStringLiteral("nodeButton")))
             return QStringLiteral("no node button");
         return waitUntil([] { return onScreen(QStringLiteral("nodeName_0")); }, 15000)
                    ? QString()
                    : QStringLiteral("no node rows");
     },
     [] { Registry::find<LinkCtrl>()->setShowNodeList(false); }, noExtra},
    {"traffic",
     [] {
         if (!click(QStringLiteral("linkButtonTap")))
             return QStringLiteral("no connection button");
         if (!waitUntil([] { return onScreen(QStringLiteral("trafficStatChart")); }, 15000))
             return QStringLiteral("the traffic panel did not come");
         sendThreeDigitSample();
         if (!waitUntil([] { return text(QStringLiteral("trafficReceivedRate")) == QStringLiteral("512.0 KB"); }))
             return QStringLiteral("the sample did not arrive: ") + text(QStringLiteral("trafficReceivedRate"));
         // The panel fades in over the bar.
         return waitUntil([] { return !onScreen(QStringLiteral("linkBottomBar")); })
                    ? QString()
                    : QStringLiteral("the panel does not cover the bar");
     },
     [] {
         click(QStringLiteral("linkButtonTap"));
         waitUntil([] { return Registry::find<LinkCtrl>()->linkStatus() == tarnfly::Link::State::Closed; }, 15000);
     },
     [] {
         EXPECT_EQ(text(QStringLiteral("trafficSentRate")), QStringLiteral("999.9 KB"));
         EXPECT_EQ(text(QStringLiteral("trafficSent")), QStringLiteral("987.6 GB"));
         EXPECT_EQ(text(QStringLiteral("trafficReceived")), QStringLiteral("555.3 MB"));
         EXPECT_EQ(text(QStringLiteral("trafficRemoteServer")), kLongNode + QStringLiteral("S"));
         EXPECT_TRUE(text(QStringLiteral("trafficElapsed")).startsWith(QStringLiteral("101:01:0")));
     }},
    {"notification",
     [] {
         // A guest's press on global mode points at the login button in the top bar.
         if (!click(QStringLiteral("globalModeButton")))
             return QStringLiteral("no global mode button");
         return waitUntil([] { return onScreen(QStringLiteral("notificationText")); })
                    ? QString()
                    : QStringLiteral("no notification");
     },
     [] { Toast::instance().hide(); }, noExtra},
    {"help",
     [] {
         const QString error = openPage(QStringLiteral("navHelp"), QStringLiteral("helpPage"));
         return !error.isEmpty() || waitUntil([] { return onScreen(QStringLiteral("helpTitle0")); }, 15000)
                    ? error
                    : QStringLiteral("no articles");
     },
     [] { openPage(QStringLiteral("navLink"), QStringLiteral("linkPage")); }, noExtra},
    {"account",
     [] {
         const QString error = openPage(QStringLiteral("navAccount"), QStringLiteral("accountPage"));
         return !error.isEmpty() || waitUntil([] { return onScreen(QStringLiteral("accountView")); }, 15000)
                    ? error
                    : QStringLiteral("no account");
     },
     [] { openPage(QStringLiteral("navLink"), QStringLiteral("linkPage")); }, noExtra},
    {"settings", [] { return openPage(QStringLiteral("navSetting"), QStringLiteral("settingsPage")); },
     [] { openPage(QStringLiteral("navLink"), QStringLiteral("linkPage")); }, noExtra},
    {"about", [] { return openPage(QStringLiteral("navAbout"), QStringLiteral("aboutPage")); },
     [] { openPage(QStringLiteral("navLink"), QStringLiteral("linkPage")); }, noExtra},
    {"login",
     [] {
         if (!click(QStringLiteral("topBarLogin")))
             return QStringLiteral("no login button");
         if (waitUntil([] { return onScreen(QStringLiteral("loginSubmit")); }, 1000))
             return QString();
         // Offscreen, the first press after the last row closed its dialog with Escape and
         // the window grew is sometimes not delivered to the button; a second one is.
         click(QStringLiteral("topBarLogin"));
         return waitUntil([] { return onScreen(QStringLiteral("loginSubmit")); }) ? QString()
                                                                                   : QStringLiteral("no login dialog");
     },
     [] {
         QTest::keyClick(run->launch.root, Qt::Key_Escape);
         waitUntil([] { return !find(QStringLiteral("loginDialog")); });
     },
     noExtra},
    {"register",
     [] {
         if (!click(QStringLiteral("topBarLogin")))
             return QStringLiteral("no login button");
         if (!waitUntil([] { return onScreen(QStringLiteral("loginSignUp")); }, 1000))
             click(QStringLiteral("topBarLogin")); // as above
         if (!waitUntil([] { return onScreen(QStringLiteral("loginSignUp")); }))
             return QStringLiteral("no login dialog");
         click(QStringLiteral("loginSignUp"));
         return waitUntil([] { return onScreen(QStringLiteral("registerSubmit")); })
                    ? QString()
                    : QStringLiteral("no register dialog");
     },
     [] {
         for (const char *dialog : {"registerDialog", "loginDialog"}) {
             QTest::keyClick(run->launch.root, Qt::Key_Escape);
             waitUntil([&] { return !find(QLatin1String(dialog)); });
         }
     },
     noExtra},
};

struct Row {
    const Screen *screen;
    const char *language;
    QSize size;
};
void PrintTo(const Row &r, std::ostream *os) { *os << r.screen->name << "/" << r.language << "/" << r.size.width(); }

std::vector<Row> rows()
{
    std::vector<Row> out;
    for (const Screen &screen : kScreens)
        for (const char *language : {"en", "zh"})
            for (QSize size : {QSize(720, 500), QSize(1280, 900)})
                out.push_back({&screen, language, size});
    return out;
}

class ScreenFit : public testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite()
    {
        if (run)
            return;
        run = new Launch; // never destroyed: the app keeps its messenger until the process ends
        VpnApi::setAdapterSource([] {
            NetworkAdapter wan;
            wan.name = "wan0";
            wan.ip = kWanAddress;
            return Result<QList<NetworkAdapter>>::success({wan});
        });
        run->platform->connection()->statusAfterStart = TunnelStatus::Connected;
        run->platform->connection()->statusAfterStop = TunnelStatus::Disconnected;
        run->launch.echoBlock = QStringLiteral("127.0.31");
        run->launch.fixtureFiles.insert(QStringLiteral("nodes.json"), nodesFixture());
        run->error = run->launch.start(run->ui.get());
        if (!run->error.isEmpty())
            return;
        auto *engine = qobject_cast<QQmlApplicationEngine *>(qmlEngine(run->launch.root));
        if (!engine) {
            run->error = QStringLiteral("the root has no application engine");
            return;
        }
        run->dialogs = std::make_unique<DialogRunner>(engine);
    }

    void SetUp() override { ASSERT_TRUE(run && run->error.isEmpty()) << (run ? run->error.toStdString() : ""); }
};

} // namespace

TEST_P(ScreenFit, EveryTextWholeAndApart)
{
    const Row &row = GetParam();
    QQuickWindow *root = run->launch.root;
    run->launch.app->updateLanguage(QLatin1String(row.language));
    root->resize(row.size);
    ASSERT_TRUE(waitUntil([&] { return root->size() == row.size; }));
    settle();

    const QString error = row.screen->open();
    settle();

    // The row's own window when it shows one, else the root.
    QQuickWindow *shown = ownWindow ? ownWindow.data() : root;
    if (shown != root) {
        (void)shown->grabWindow();
        QTest::qWait(0);
    }
    const QString shot = QStringLiteral("screen-fit/%1-%2-%3x%4")
                             .arg(QLatin1String(row.screen->name), QLatin1String(row.language))
                             .arg(row.size.width())
                             .arg(row.size.height());
    QDir(testsupport::buildDir()).mkpath(QStringLiteral("screenshots/screen-fit"));
    EXPECT_TRUE(testsupport::saveScreenshot(shown, shot)) << shot.toStdString();
    if (!error.isEmpty() && ownWindow)
        closeOwnWindow();
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();

    const QStringList faults = testsupport::screenFitFaults(shown);
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
    row.screen->extra();

    row.screen->close();
    run->launch.app->updateLanguage(QStringLiteral("en"));
    settle();
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenFit, testing::ValuesIn(rows()), [](const auto &info) {
    return std::string(info.param.screen->name) + "_" + info.param.language +
           (info.param.size.width() == 720 ? "_design" : "_large");
});
