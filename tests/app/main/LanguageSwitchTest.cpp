#include "main/AppEntry.h"
#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"

#include "ProviderProcess.h"
#include "TestSupport.h"

#include "tarnfly/channel/BinaryMessenger.h"

#include "QuickFind.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using testsupport::findItem;
using testsupport::findWindow;

} // namespace

// The app's own entry installs the table and re-translates on the controller's language
// change: a text on screen is Chinese the moment the language is, with no event-loop turn
// in between, and back again; the choice reaches the next start.
TEST(LanguageSwitch, EveryTextSwitchesAtOnce)
{
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", QDir(home.path()).filePath("data").toUtf8());
    testsupport::ProviderProcess provider;
    ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
    provider.useAsApi();

    auto [ui, host] = tarnfly::channel::LocalMessenger::createPair();
    tarnflyAppMain(ui.get());

    QQuickWindow *root = nullptr;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (root = findWindow("rootWindow")) != nullptr; }));
    AppCtrl *app = Registry::find<AppCtrl>();
    ASSERT_NE(app, nullptr);
    QQuickItem *message = findItem(root->contentItem(), "welcomeMessage");
    ASSERT_NE(message, nullptr);
    // The start check's progress, shown through the table (the agreement then holds it).
    ASSERT_TRUE(testsupport::waitUntil([&] { return app->session().key.has_value(); }));
    ASSERT_EQ(message->property("text").toString(), "Check login status");

    app->updateLanguage(QStringLiteral("zh"));
    EXPECT_EQ(message->property("text").toString(), QStringLiteral("检查登陆状态"));
    EXPECT_EQ(QCoreApplication::translate("any", "Retry"), QStringLiteral("重试"));

    ASSERT_TRUE(QTest::qWaitForWindowExposed(root));
    const QString shots = QDir(testsupport::buildDir()).filePath("screenshots");
    QDir().mkpath(shots);
    EXPECT_TRUE(root->grabWindow().save(QDir(shots).filePath("language-welcome-zh.png")));

    app->updateLanguage(QStringLiteral("en"));
    EXPECT_EQ(message->property("text").toString(), QStringLiteral("Check login status"));
    EXPECT_EQ(QCoreApplication::translate("any", "opening"), QStringLiteral("opening.."));
}
