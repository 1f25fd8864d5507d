// The main window from the app's own entry, in this process, against the provider
// stand-in: what the start checks land in, the navigation, the top bar following the
// session, the notification wiring and the language switch.

#include "ui/link/LinkCtrl.h"
#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"
#include "widget/ScreenNotices.h"

#include "MainWindowLaunch.h"
#include "ProviderProcess.h"
#include "QuickFind.h"
#include "TestSupport.h"

#include "tarnfly/Settings.h"
#include "tarnfly/channel/BinaryMessenger.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// The local UDP ports of sockets this process holds, from the kernel's socket table
// matched against this process's descriptors: whatever else runs on the machine.
QSet<quint16> udpPortsOfThisProcess()
{
    QSet<QByteArray> inodes;
    std::error_code error;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        if (!error && target.starts_with("socket:[") && target.ends_with(']'))
            inodes.insert(QByteArray::fromStdString(target.substr(8, target.size() - 9)));
    }
    QSet<quint16> ports;
    for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the heading
        while (!file.atEnd()) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            const QList<QByteArray> f = file.readLine().simplified().split(' ');
            if (f.size() > 9 && inodes.contains(f[9]))
                ports.insert(f[1].mid(f[1].indexOf(':') + 1).toUShort(nullptr, 16));
        }
    }
    return ports;
}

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
    // The stand-in's default ports are ones a running app may hold: the statistics and
    // echo ports are the system's choice, and there is no echo (nothing here measures).
    testsupport::MainWindowLaunch launch;
    // No articles: the help page shows the empty view, whose text follows the language.
    launch.fixtureFiles.insert(QStringLiteral("articles.json"), R"({"en":[],"zh":[]})");
    {
        const QString error = launch.toAgreement();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }
    QQuickWindow *root = launch.root;
    AppCtrl *app = launch.app;
    testsupport::ProviderProcess &provider = *launch.provider;
    EXPECT_EQ(Registry::find<LinkCtrl>(), nullptr) << "the link controller comes with the main window";
    {
        const QString error = launch.acceptAgreement();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }
    EXPECT_FALSE(find(root, "welcomePage")) << "no way back to the welcome screen";
    // The link controller came with the main window and listens for traffic figures: on
    // the port it was handed, never the app's well-known one a running copy holds.
    EXPECT_TRUE(testsupport::waitUntil([&] { return udpPortsOfThisProcess().contains(launch.statPort); }));
    EXPECT_FALSE(udpPortsOfThisProcess().contains(tarnfly::Settings::defaults().statPort));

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
