#pragma once

// The app's own main window in this process, against the provider stand-in, reached the
// way a first start reaches it (agreement accepted, no newer build). One window per test
// program: the app's entry runs once, so the tests of a suite share it and each leaves
// no dialog open behind it.
#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"

#include "MainWindowLaunch.h"
#include "ProviderProcess.h"
#include "QuickFind.h"
#include "TestSupport.h"

#include "tarnfly/channel/BinaryMessenger.h"

#include <QDir>
#include <QFileInfo>
#include <QQuickItem>
#include <QStringList>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>

#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

class MainWindowFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startApp(nullptr); }

    // The stand-in, then the app talking to the host over `messenger` (which must live
    // until the process ends; null: a pair of the launch's own), up to the main window.
    static void startApp(tarnfly::channel::BinaryMessenger *messenger, const QStringList &providerArgs = {})
    {
        launch = new MainWindowLaunch; // never destroyed: the app keeps its messenger and windows
        launch->providerArgs = providerArgs;
        const QString error = launch->start(messenger);
        provider = launch->provider.get();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        root = launch->root;
        app = launch->app;
    }

    static void TearDownTestSuite()
    {
        if (launch)
            launch->provider.reset();
        provider = nullptr;
    }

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

    // What a user does before clicking something below the fold: scrolls the view that
    // holds it until its centre is on screen.
    static void scrollIntoView(QQuickItem *item)
    {
        for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
            if (!p->inherits("QQuickFlickable"))
                continue;
            auto *content = p->property("contentItem").value<QQuickItem *>();
            if (!content)
                return;
            const qreal centre = item->mapToItem(content, QPointF(0, item->height() / 2)).y();
            const qreal top = p->property("contentY").toReal();
            if (centre >= top && centre <= top + p->height())
                return;
            const qreal most = std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
            p->setProperty("contentY", std::clamp<qreal>(centre - p->height() / 2, 0, most));
            settle();
            return;
        }
    }

    // A user's click at the item's centre, through the window.
    static void click(const QString &name)
    {
        settle();
        QQuickItem *item = find(name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        scrollIntoView(item);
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

    static inline MainWindowLaunch *launch = nullptr;
    static inline ProviderProcess *provider = nullptr;
    static inline QQuickWindow *root = nullptr;
    static inline AppCtrl *app = nullptr;
};

} // namespace testsupport
