// The main window from the app's own entry, in this process, against the provider
// stand-in: what the start checks land in, the navigation, the top bar following the
// session, the notification wiring and the language switch.

#include "main/AppEntry.h"
#include "ui/link/LinkCtrl.h"
#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"
#include "widget/ScreenNotices.h"

#include "ProviderProcess.h"
#include "QuickFind.h"
#include "TestSupport.h"

#include "tarnfly/channel/BinaryMessenger.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Popups live in the window's overlay, beside the content item.
QQuickItem *find(QQuickWindow *window, const QString &name)
{
    QQuickItem *top = window->contentItem();
    while (top->parentItem())
        top = top->parentItem();
    return testsupport::findItem(top, name);
}

QString text(QQuickWindow *window, const QString &name)
{
    QQuickItem *item = find(window, name);
    return item ? item->property("text").toString() : QStringLiteral("<no %1>").arg(name);
}

// A user's click at the item's centre, through the window.
void click(QQuickWindow *window, QQuickItem *item)
{
    ASSERT_NE(item, nullptr);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
}

// Shown and not hidden by an ancestor.
bool onScreen(QQuickWindow *window, const QString &name)
{
    QQuickItem *item = find(window, name);
    return item && item->isVisible() && item->width() > 0;
}

void shoot(QQuickWindow *window, const QString &file)
{
    const QString shots = QDir(testsupport::buildDir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(shots);
    EXPECT_TRUE(window->grabWindow().save(QDir(shots).filePath(file))) << file.toStdString();
}

struct Entry {
    const char *name;
    const char *en;
    const char *zh;
};
const Entry kEntries[] = {
    {"navLink", "Link", "连接"},       {"navHelp", "Help", "帮助"},       {"navAccount", "Account", "帐户"},
    {"navSetting", "Setting", "设置"}, {"navAbout", "About", "关于"},
};

} // namespace

TEST(MainWindow, NavigationTopBarNotificationAndLanguage)
{
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", QDir(home.path()).filePath("data").toUtf8());
    QTemporaryDir fixtures;
    {
        // No newer build: the checks go from the agreement straight to the main window.
        QFile version(fixtures.filePath("version.json"));
        ASSERT_TRUE(version.open(QIODevice::WriteOnly));
        version.write(R"({"version_name":"1.0.0","version_code":"1","update_type":0,"url":"/download/"})");
        // No articles: the help page shows the empty view, whose text follows the language.
        QFile articles(fixtures.filePath("articles.json"));
        ASSERT_TRUE(articles.open(QIODevice::WriteOnly));
        articles.write(R"({"en":[],"zh":[]})");
    }
    testsupport::ProviderProcess provider({"--fixtures", fixtures.path()});
    ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
    provider.useAsApi();

    auto [ui, host] = tarnfly::channel::LocalMessenger::createPair();
    tarnflyAppMain(ui.get());

    QQuickWindow *root = nullptr;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (root = testsupport::findWindow("rootWindow")) != nullptr; }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(root));
    AppCtrl *app = Registry::find<AppCtrl>();
    ASSERT_NE(app, nullptr);

    ASSERT_TRUE(testsupport::waitUntil([&] { return onScreen(root, "mustReadAgree"); }));
    EXPECT_EQ(Registry::find<LinkCtrl>(), nullptr) << "the link controller comes with the main window";
    click(root, find(root, "mustReadAgree"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return onScreen(root, "mainPage"); }));
    EXPECT_FALSE(find(root, "welcomePage")) << "no way back to the welcome screen";

    // The window's controllers are registered, and the link controller's notifications
    // reach the screen.
    LinkCtrl *link = Registry::find<LinkCtrl>();
    ASSERT_NE(link, nullptr);
    Q_EMIT link->notify(QStringLiteral("Tips"), QStringLiteral("Maybe No Internet"));
    EXPECT_TRUE(Toast::instance().active());
    EXPECT_EQ(Toast::instance().title(), "Tips");
    EXPECT_EQ(Toast::instance().message(), "Maybe No Internet");
    Toast::instance().hide();

    // A guest: "guest", "Visitor" and the login button; five entries, the first selected.
    EXPECT_EQ(text(root, "topBarUser"), "guest");
    EXPECT_EQ(text(root, "topBarUserType"), "Visitor");
    EXPECT_TRUE(onScreen(root, "topBarLogin"));
    for (const Entry &e : kEntries)
        EXPECT_EQ(text(root, e.name), e.en);
    EXPECT_TRUE(find(root, "navLink")->property("checked").toBool());
    EXPECT_TRUE(onScreen(root, "linkPage"));
    shoot(root, "main-en.png");

    // Entries change the page; only the selected page exists.
    click(root, find(root, "navAbout"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return onScreen(root, "aboutPage"); }));
    EXPECT_TRUE(find(root, "navAbout")->property("checked").toBool());
    EXPECT_FALSE(find(root, "navLink")->property("checked").toBool());
    EXPECT_FALSE(find(root, "linkPage"));
    shoot(root, "main-about-en.png");
    click(root, find(root, "navHelp"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return onScreen(root, "customEmptyWidget"); }));
    EXPECT_FALSE(find(root, "aboutPage"));

    // Every text of the window switches at once; the page stays.
    app->updateLanguage(QStringLiteral("zh"));
    for (const Entry &e : kEntries)
        EXPECT_EQ(text(root, e.name), QString::fromUtf8(e.zh)) << e.name;
    EXPECT_EQ(text(root, "topBarUser"), "guest") << "no entry in the table: shown as written";
    EXPECT_EQ(text(root, "topBarUserType"), QStringLiteral("游客"));
    EXPECT_EQ(text(root, "topBarLogin"), QStringLiteral("点击登陆"));
    EXPECT_EQ(text(root, "customEmptyText"), QStringLiteral("没有数据"));
    EXPECT_TRUE(find(root, "navHelp")->property("checked").toBool());
    EXPECT_EQ(text(root, "topBarNameZh"), QStringLiteral("塔恩飞加速"));
    EXPECT_EQ(text(root, "topBarNameEn"), "TarnflySpeed");
    shoot(root, "main-zh.png");
    click(root, find(root, "navAbout"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return onScreen(root, "aboutPage"); }));
    shoot(root, "main-about-zh.png");
    // A larger window keeps the layout.
    root->resize(1080, 760);
    ASSERT_TRUE(testsupport::waitUntil([&] { return root->width() == 1080; }));
    QTest::qWait(0);
    shoot(root, "main-about-zh-large.png");
    app->updateLanguage(QStringLiteral("en"));
    EXPECT_EQ(text(root, "navAbout"), "About");
    shoot(root, "main-about-en-large.png");

    // A login shows the member at once, without the button; a logout the guest again.
    Session member;
    member.key = QStringLiteral("k");
    member.email = QStringLiteral("member@example.com");
    member.userType = 2;
    app->loginSuccess(member);
    EXPECT_EQ(text(root, "topBarUser"), "member@example.com");
    EXPECT_EQ(text(root, "topBarUserType"), "VIP Member");
    EXPECT_FALSE(onScreen(root, "topBarLogin"));
    Session guest;
    guest.key = QStringLiteral("g");
    guest.userType = 0;
    app->loginSuccess(guest);
    EXPECT_EQ(text(root, "topBarUser"), "guest");
    EXPECT_TRUE(onScreen(root, "topBarLogin"));
    EXPECT_EQ(provider.requests("signin").size(), 1);
}
