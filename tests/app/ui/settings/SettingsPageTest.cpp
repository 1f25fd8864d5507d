// The settings page as a user meets it: the language radios, the local network row
// before and after a connection, and logging out after the confirmation.

#include "api/http/AccountHelper.h"
#include "api/vpn/VpnApi.h"
#include "ui/link/LinkCtrl.h"
#include "widget/ScreenNotices.h"

#include "HostHarness.h"
#include "MainWindowFixture.h"

#include <QSignalSpy>

namespace {

using testsupport::run;
using testsupport::waitUntil;
namespace TunnelStatus = tarnfly::base::platform::TunnelStatus;

// The adapter the host confirms as the way out.
const QString kWanAddress = QStringLiteral("127.0.5.200");

class FakeNetwork final : public tarnfly::host::NetworkFacts {
public:
    QStringList defaultRouteInterfaces() const override { return {QStringLiteral("wan0")}; }
    QString interfaceOfAddress(const QString &address) const override
    {
        return address == kWanAddress ? QStringLiteral("wan0") : QString();
    }
};

class SettingsPage : public testsupport::MainWindowFixture {
protected:
    static void SetUpTestSuite()
    {
        host = std::make_unique<testsupport::HostHarness>(std::make_shared<FakeNetwork>());
        // The system reports the tunnel up as soon as it is started, and down when stopped.
        host->platform->connection()->statusAfterStart = TunnelStatus::Connected;
        host->platform->connection()->statusAfterStop = TunnelStatus::Disconnected;
        VpnApi::setAdapterSource([] {
            NetworkAdapter lan, wan;
            lan.name = "lan0";
            lan.ip = "127.0.5.201";
            wan.name = "wan0";
            wan.ip = kWanAddress;
            return Result<QList<NetworkAdapter>>::success({lan, wan});
        });
        startApp(host->ui.get());
    }

    void SetUp() override
    {
        MainWindowFixture::SetUp();
        Loading::instance().dismiss();
        click("navSetting");
        ASSERT_TRUE(waitUntil([] { return onScreen("settingsPage"); }));
    }

    void TearDown() override
    {
        if (onScreen("logoutDialogBox"))
            clickOutside();
    }

    // Signed in with the stand-in's member account, as a login does it.
    static void signIn()
    {
        auto session = run(AccountHelper::login(QStringLiteral("member@example.com"), QStringLiteral("Secret-Pass1")));
        ASSERT_TRUE(session.ok()) << session.error().toStdString();
        app->loginSuccess(session.value());
    }

    static bool checked(const char *name) { return find(name) && find(name)->property("checked").toBool(); }

    static inline std::unique_ptr<testsupport::HostHarness> host;
};

struct Label {
    const char *name;
    const char *en;
    const char *zh;
};

// Runs first: before any choice, the device's French picks neither radio.
TEST_F(SettingsPage, LanguageRadiosSwitchEveryTextButTheirOwn)
{
    EXPECT_EQ(app->language(), "fr");
    EXPECT_FALSE(checked("languageEnglish"));
    EXPECT_FALSE(checked("languageChinese"));
    EXPECT_EQ(text("settingsLanguageLabel"), "Language") << "the English texts";
    EXPECT_FALSE(onScreen("logoutButton")) << "a guest has nothing to log out of";
    shoot("settings/settings-guest-en");
    signIn();
    ASSERT_TRUE(onScreen("logoutButton"));

    const Label labels[] = {
        {"settingsLanguageLabel", "Language", "语言"},
        {"settingsLocalNetworkLabel", "Local Network", "本地联网设备"},
        {"logoutButton", "Log Out", "退出登陆"},
        {"navSetting", "Setting", "设置"},
        {"navLink", "Link", "连接"},
        {"topBarUserType", "Member", "会员"},
        // Shown as written in both languages.
        {"languageEnglish", "English", "English"},
        {"languageChinese", "中文", "中文"},
        {"topBarUser", "member@example.com", "member@example.com"},
    };
    struct Choice {
        const char *radio;
        const char *code;
        const char *Label::*text;
    };
    for (const Choice &choice : {Choice{"languageChinese", "zh", &Label::zh}, Choice{"languageEnglish", "en", &Label::en}}) {
        SCOPED_TRACE(choice.code);
        click(choice.radio);
        EXPECT_EQ(app->language(), choice.code);
        EXPECT_TRUE(checked(choice.radio));
        EXPECT_NE(checked("languageEnglish"), checked("languageChinese"));
        for (const Label &label : labels)
            EXPECT_EQ(text(label.name), QString::fromUtf8(label.*choice.text)) << label.name;
        // Choosing the one already chosen changes nothing.
        QSignalSpy changes(app, &AppCtrl::languageChanged);
        click(choice.radio);
        EXPECT_EQ(changes.size(), 0);
        EXPECT_TRUE(checked(choice.radio));
        shoot(QStringLiteral("settings/settings-member-%1").arg(choice.code));
        resizeWindow(1080, 760);
        shoot(QStringLiteral("settings/settings-member-%1-large").arg(choice.code));
        resizeWindow(720, 526);
    }
    EXPECT_EQ(onScreen("logoutButton"), true);
}

struct Dismissal {
    const char *name;
    bool byCancel;  // else by a click outside the dialog
};

// "Cancel" and a click outside keep the session; "OK" shows the guest at once, before
// the guest sign-in that follows has answered.
TEST_F(SettingsPage, LogoutAsksFirstThenShowsTheGuestAtOnce)
{
    signIn();
    app->updateLanguage(QStringLiteral("en"));
    ASSERT_TRUE(onScreen("logoutButton"));
    settle();
    QQuickItem *button = find("logoutButton");
    const qreal rowsBottom = find("settingsRows")->mapToScene({0, find("settingsRows")->height()}).y();
    // 20 design units under the rows (heights scale by 700/500 in a 526-high window).
    EXPECT_GT(button->mapToScene({0, 0}).y(), rowsBottom);

    for (const Dismissal &d : {Dismissal{"cancel", true}, Dismissal{"outside", false}}) {
        SCOPED_TRACE(d.name);
        click("logoutButton");
        ASSERT_TRUE(waitUntil([] { return onScreen("logoutDialogBox") && onScreen("logoutOk"); }));
        EXPECT_EQ(text("logoutDialogTitle"), "Log Out");
        EXPECT_EQ(text("logoutDialogText"), "Do you confirm logout?");
        EXPECT_EQ(text("logoutCancel"), "Cancel");
        EXPECT_EQ(text("logoutOk"), "OK");
        if (d.byCancel)
            shoot("settings/logout-confirm-en");
        if (d.byCancel)
            click("logoutCancel");
        else
            clickOutside();
        ASSERT_TRUE(waitUntil([] { return !onScreen("logoutDialogBox"); }));
        EXPECT_TRUE(app->hasLogin());
        EXPECT_TRUE(onScreen("logoutButton"));
    }

    const qsizetype signins = provider->requests("signin").size();
    click("logoutButton");
    ASSERT_TRUE(waitUntil([] { return onScreen("logoutOk"); }));
    click("logoutOk");
    // At once: no event-loop turn for the guest sign-in has passed.
    EXPECT_FALSE(app->hasLogin());
    EXPECT_FALSE(app->session().key.has_value()) << "the guest's key is still coming";
    EXPECT_FALSE(onScreen("logoutButton"));
    EXPECT_TRUE(onScreen("topBarLogin"));
    EXPECT_EQ(text("topBarUser"), "guest");
    EXPECT_TRUE(waitUntil([] { return !onScreen("logoutDialogBox"); }));
    ASSERT_TRUE(waitUntil([&] { return provider->requests("signin").size() > signins && app->session().key; }));
    EXPECT_EQ(app->session().userType, 0);
    EXPECT_FALSE(onScreen("logoutButton"));

    // A Chinese look at the guest's page and at the dialog.
    app->updateLanguage(QStringLiteral("zh"));
    shoot("settings/settings-guest-zh");
    signIn();
    click("logoutButton");
    ASSERT_TRUE(waitUntil([] { return onScreen("logoutOk"); }));
    EXPECT_EQ(text("logoutDialogText"), QStringLiteral("你确认退出登陆？"));
    EXPECT_EQ(text("logoutOk"), QStringLiteral("确定"));
    shoot("settings/logout-confirm-zh");
    click("logoutCancel");
    app->updateLanguage(QStringLiteral("en"));
}

// Two empty lines until the tunnel has been opened once; then the adapter it went out
// through, its address above its name.
TEST_F(SettingsPage, LocalNetworkShowsTheAdapterOfTheLastConnection)
{
    EXPECT_EQ(text("localNetworkIp"), "");
    EXPECT_EQ(text("localNetworkName"), "");
    settle();
    const qreal emptyRow = find("settingsLocalNetwork")->height();

    LinkCtrl *link = Registry::find<LinkCtrl>();
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Closed; }));
    run(link->queryNodeListTask());
    ASSERT_TRUE(link->chooseNode(0));
    link->touchVpn();
    ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Opened; }, 15000));
    EXPECT_EQ(text("localNetworkIp"), kWanAddress);
    EXPECT_EQ(text("localNetworkName"), "wan0");
    settle();
    QQuickItem *ip = find("localNetworkIp");
    QQuickItem *name = find("localNetworkName");
    EXPECT_LT(ip->mapToScene({0, 0}).y(), name->mapToScene({0, 0}).y()) << "the address above the name";
    EXPECT_EQ(find("settingsLocalNetwork")->height(), emptyRow) << "an absent value is a line too";
    shoot("settings/settings-connected-en");

    link->touchVpn();
    ASSERT_TRUE(waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Closed; }));
    EXPECT_EQ(text("localNetworkIp"), kWanAddress) << "the last connection's adapter stays";
}

} // namespace
