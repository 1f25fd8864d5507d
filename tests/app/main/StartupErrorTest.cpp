#include "main/AppEntry.h"
#include "tarnfly/Settings.h"
#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"

#include "TestSupport.h"

#include "tarnfly/channel/BinaryMessenger.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLocale>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// When the data folder cannot be made (here the data home is a file), the user sees
// which folder instead of an empty window, in the system's language (the stored choice
// is out of reach), and no request is made. Registered twice: English and Chinese.
TEST(Startup, WithoutADataFolderShowsWhyInsteadOfNothing)
{
    QTemporaryDir home;
    const QString blocker = QDir(home.path()).filePath("data-is-a-file");
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", blocker.toUtf8());
    tarnfly::Settings s = tarnfly::Settings::defaults();
    s.apiBase = QStringLiteral("https://127.0.0.1:1");
    tarnfly::Settings::setCurrent(s);

    auto [ui, host] = tarnfly::channel::LocalMessenger::createPair();
    tarnflyAppMain(ui.get());

    QQuickWindow *window = nullptr;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        for (QWindow *w : QGuiApplication::topLevelWindows())
            if (w->objectName() == "startupErrorWindow")
                window = qobject_cast<QQuickWindow *>(w);
        return window != nullptr;
    }));
    for (QWindow *w : QGuiApplication::topLevelWindows())
        EXPECT_NE(w->objectName(), "rootWindow");
    AppCtrl *app = Registry::find<AppCtrl>();
    ASSERT_NE(app, nullptr);
    EXPECT_TRUE(app->startError().contains(blocker)) << app->startError().toStdString();
    QObject *detail = window->findChild<QObject *>("startupErrorDetail");
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->property("text").toString(), app->startError());
    const bool zh = QLocale::system().language() == QLocale::Chinese;
    // The detail too is in the user's language, with the folder to look at (the app's own,
    // inside the blocked one).
    const QString error = app->startError();
    EXPECT_TRUE(zh ? error.startsWith(QStringLiteral("无法创建或写入数据文件夹 ") + blocker) && error.endsWith(QStringLiteral("。"))
                   : error.startsWith(QStringLiteral("The data folder ") + blocker)
                         && error.endsWith(QStringLiteral(" cannot be made or written.")))
        << error.toStdString();
    QObject *headline = window->findChild<QObject *>("startupErrorText");
    QObject *quit = window->findChild<QObject *>("startupErrorQuit");
    ASSERT_TRUE(headline && quit);
    EXPECT_EQ(headline->property("text").toString(),
              zh ? QStringLiteral("塔恩飞加速无法启动。") : QStringLiteral("Tarnfly Speed cannot start."));
    EXPECT_EQ(quit->property("text").toString(), zh ? QStringLiteral("退出") : QStringLiteral("Quit"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    const QString shots = QDir(testsupport::buildDir()).filePath("screenshots");
    QDir().mkpath(shots);
    EXPECT_TRUE(window->grabWindow().save(QDir(shots).filePath(zh ? "startup-error-zh.png" : "startup-error-en.png")));
}
