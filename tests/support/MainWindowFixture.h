#pragma once

// The app's own main window in this process, against the provider stand-in, reached the
// way a first start reaches it (agreement accepted, no newer build). One window per test
// program: the app's entry runs once, so the tests of a suite share it and each leaves
// no dialog open behind it.
#include "main/AppEntry.h"
#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"

#include "ProviderProcess.h"
#include "QuickFind.h"
#include "TestSupport.h"

#include "tarnfly/Settings.h"
#include "tarnfly/channel/BinaryMessenger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQuickItem>
#include <QStringList>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

class MainWindowFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto pair = tarnfly::channel::LocalMessenger::createPair();
        ui = std::move(pair.first);
        hostEnd = std::move(pair.second);
        startApp(ui.get());
    }

    // The stand-in, then the app talking to the host over `messenger` (which must live
    // until the process ends), up to the main window.
    static void startApp(tarnfly::channel::BinaryMessenger *messenger, const QStringList &providerArgs = {})
    {
        fixtures = std::make_unique<QTemporaryDir>();
        QFile version(fixtures->filePath(QStringLiteral("version.json")));
        ASSERT_TRUE(version.open(QIODevice::WriteOnly));
        version.write(R"({"version_name":"1.0.0","version_code":"1","update_type":0,"url":"/download/"})");
        version.close();
        // No latency echo by default: these screens measure nothing, and its port is a
        // fixed one. The app's own ports are ones the system hands out.
        provider = std::make_unique<ProviderProcess>(
            QStringList{"--fixtures", fixtures->path(), "--option", "echo=off"} + providerArgs);
        ASSERT_TRUE(provider->ready()) << provider->output().toStdString();
        provider->useAsApi();
        tarnfly::Settings settings = tarnfly::Settings::current();
        settings.statPort = freeUdpPort(QStringLiteral("127.0.0.1"));
        settings.echoPort = freeUdpPort(QStringLiteral("127.0.0.1"));
        ASSERT_NE(settings.statPort, 0);
        ASSERT_NE(settings.echoPort, 0);
        tarnfly::Settings::setCurrent(settings);

        tarnflyAppMain(messenger);

        ASSERT_TRUE(waitUntil([] { return (root = findWindow(QStringLiteral("rootWindow"))) != nullptr; }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root));
        app = Registry::find<AppCtrl>();
        ASSERT_NE(app, nullptr);
        ASSERT_TRUE(waitUntil([] { return onScreen(QStringLiteral("mustReadAgree")); }));
        click(QStringLiteral("mustReadAgree"));
        ASSERT_TRUE(waitUntil([] { return onScreen(QStringLiteral("mainPage")); }));
    }

    static void TearDownTestSuite() { provider.reset(); }

    void SetUp() override
    {
        if (!root || !app)
            GTEST_SKIP() << "the main window did not come up";
    }

    static QQuickItem *find(const QString &name) { return root ? findInWindow(root, name) : nullptr; }

    static QString text(const QString &name)
    {
        QQuickItem *item = find(name);
        return item ? item->property("text").toString() : QStringLiteral("<no %1>").arg(name);
    }

    // Shown, and not hidden by an ancestor.
    static bool onScreen(const QString &name)
    {
        QQuickItem *item = find(name);
        return item && item->isVisible() && item->width() > 0 && item->opacity() > 0;
    }

    // A user's click at the item's centre, through the window.
    static void click(const QString &name)
    {
        settle();
        QQuickItem *item = find(name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(root, Qt::LeftButton, {}, centre.toPoint());
    }

    // A click on the window's top left corner, outside any dialog.
    static void clickOutside() { QTest::mouseClick(root, Qt::LeftButton, {}, QPoint(3, 3)); }

    // What a user does to replace a field's text: click it, select all, type.
    static void typeInto(const QString &name, const QString &typed)
    {
        click(name);
        QTest::keyClick(root, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(root, Qt::Key_Backspace);
        for (const QChar c : typed)
            QTest::sendKeyEvent(QTest::Click, root, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }

    // Lays out and draws what is pending (positioners place their children when the
    // window is polished, before a frame), so positions read afterwards are on screen.
    static void settle() { (void)root->grabWindow(); }

    static void resizeWindow(int width, int height)
    {
        root->resize(width, height);
        ASSERT_TRUE(waitUntil([&] { return root->width() == width && root->height() == height; }));
        settle();
    }

    // <build>/screenshots/<name>.png (name may hold a folder), after the frame is drawn.
    static void shoot(const QString &name)
    {
        QTest::qWait(0);
        QDir(buildDir()).mkpath(QFileInfo(QStringLiteral("screenshots/") + name).path());
        EXPECT_TRUE(saveScreenshot(root, name)) << name.toStdString();
    }

    static inline std::unique_ptr<QTemporaryDir> fixtures;
    static inline std::unique_ptr<ProviderProcess> provider;
    static inline std::unique_ptr<tarnfly::channel::LocalMessenger> ui, hostEnd;
    static inline QQuickWindow *root = nullptr;
    static inline AppCtrl *app = nullptr;
};

} // namespace testsupport
