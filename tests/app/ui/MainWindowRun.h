#pragma once

// The app's main window in this process, launched as tests/support's MainWindowLaunch
// does it: started once per test program (start-up runs once per process) and driven as a
// user drives it, by objectName. Screen tests of the main window's pages share it; each
// test leaves the window as it found it (English, 720 x 500).

#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"

#include "MainWindowLaunch.h"
#include "QuickFind.h"
#include "TestSupport.h"

#include <QDir>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

namespace testsupport {

class MainWindowRun : public MainWindowLaunch {
public:
    // Why the window could not be reached; empty once it is on screen. Only the first
    // call starts anything; later ones give the first one's outcome.
    QString start()
    {
        if (!started_) {
            started_ = true;
            startError_ = startOnce();
        }
        return startError_;
    }

    QString text(const QString &name) const
    {
        QQuickItem *item = find(name);
        return item ? item->property("text").toString() : QStringLiteral("<no %1>").arg(name);
    }

    // Shown, not hidden by an ancestor, and with room on screen.
    bool onScreen(const QString &name) const
    {
        QQuickItem *item = find(name);
        return item && item->isVisible() && item->width() > 0 && item->height() > 0;
    }

    // A user's click at the item's centre, through the window; false without the item.
    bool click(const QString &name)
    {
        QQuickItem *item = find(name);
        if (!item || !item->isVisible())
            return false;
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(root, Qt::LeftButton, {}, centre.toPoint());
        return true;
    }

    // Brings up the page behind navigation entry `nav`, made anew: from another page first
    // when it is the one shown. Returns right after the click, so the caller sees what the
    // page shows before any answer of the service can have arrived.
    bool openAnew(const QString &nav)
    {
        QQuickItem *entry = find(nav);
        if (!entry)
            return false;
        if (entry->property("checked").toBool()) {
            if (!click(QStringLiteral("navAbout"))
                || !waitUntil([&] { return onScreen(QStringLiteral("aboutPage")); }))
                return false;
        }
        return click(nav);
    }

    void setWindowSize(int width, int height)
    {
        root->resize(width, height);
        waitUntil([&] { return root->width() == width && root->height() == height; });
        // Bindings that follow the size settle on the next turn.
        QTest::qWait(0);
    }

    // <build>/screenshots/<area>/<name>.png
    bool shoot(const QString &area, const QString &name)
    {
        QDir().mkpath(QDir(buildDir()).filePath(QStringLiteral("screenshots/") + area));
        return saveScreenshot(root, area + QLatin1Char('/') + name);
    }

    // The guest session start-up signed in with.
    Session guest;

private:
    QString startOnce()
    {
        const QString error = MainWindowLaunch::start();
        if (error.isEmpty())
            guest = app->session();
        return error;
    }

    bool started_ = false;
    QString startError_;
};

// The one run of a test program, made on first use and never destroyed: the app keeps
// its messenger until the process ends.
inline MainWindowRun &mainWindowRun()
{
    static MainWindowRun *run = new MainWindowRun;
    return *run;
}

// Tests of the main window's pages: the one run starts with the first suite, every test
// of a program whose window never came up fails with the reason, and each test leaves the
// window as it found it: no fault set, English, the design size.
class MainWindowRunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)mainWindowRun().start(); }

    void SetUp() override
    {
        const QString error = mainWindowRun().start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    void TearDown() override
    {
        if (!mainWindowRun().start().isEmpty())
            return;
        MainWindowRun &run = mainWindowRun();
        run.provider->clearFaults();
        run.app->updateLanguage(QStringLiteral("en"));
        putBack(run);
        run.setWindowSize(720, 500);
    }

    // What else a suite's tests change and the next test must find as it was.
    virtual void putBack(MainWindowRun &) {}
};

// The language code a request was sent under (the transport puts it in the form of a
// POST and the query of a GET).
inline QString requestLanguage(const QJsonObject &request)
{
    const QString form = request.value(QStringLiteral("form")).toObject().value(QStringLiteral("lang")).toString();
    return form.isEmpty() ? request.value(QStringLiteral("query")).toObject().value(QStringLiteral("lang")).toString()
                          : form;
}

} // namespace testsupport
