// The "System proxy" row offscreen against the real AppCtrl and its preferences file.
#include "api/vpn/VpnApi.h"
#include "config/PlatformConfig.h"
#include "tarnfly/Settings.h"
#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"

#include "QmlWindowFixture.h"
#include "QuickFind.h"
#include "TestSupport.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Each test gets a fresh AppCtrl, owned by the Registry, with its store in a temporary folder, and
// a window holding only the row, loaded after the app's init has succeeded.
class SystemProxyRow : public testsupport::QmlWindowFixture {
protected:
    void SetUp() override
    {
        tarnfly::Settings s = tarnfly::Settings::defaults();
        s.apiBase = QStringLiteral("https://127.0.0.1:1"); // nothing listens: no request is needed here
        tarnfly::Settings::setCurrent(s);
        testsupport::run(PlatformConfig::instance().init());
        // The store folder given here is the one whose preferences.ini the first test reads back
        // as a file.
        app_ = Registry::put(std::make_unique<AppCtrl>(dir_.filePath("store"), dir_.filePath("support")));
        ASSERT_TRUE(testsupport::run(app_->init()));
        window_ = load("SystemProxyRow { anchors.centerIn: parent; width: 320 }");
        ASSERT_NE(window_, nullptr);
    }

    void TearDown() override
    {
        // The engine goes before the registry, so no QML item is left after the AppCtrl is
        // deleted; the process-wide proxy setting is then set back on, the default the next test
        // expects.
        engine_.reset();
        Registry::clear();
        VpnApi::setSystemProxy(true);
    }

    QQuickItem *item(const char *name) { return testsupport::findInWindow(window_, QString::fromLatin1(name)); }

    void click(QQuickItem *target)
    {
        // QTest::mouseClick takes window coordinates, so the item's centre is mapped into the
        // scene first.
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    QTemporaryDir dir_;
    AppCtrl *app_ = nullptr;
    QQuickWindow *window_ = nullptr;
};

} // namespace

TEST_F(SystemProxyRow, TheSwitchShowsAndStoresTheSettingBothWays)
{
    QQuickItem *toggle = item("systemProxySwitch");
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->property("checked").toBool()) << "on by default";

    click(toggle);
    // The click's effect is awaited rather than read at once; the switch, VpnApi and the stored
    // file are checked only once the AppCtrl has changed.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !app_->systemProxy(); }));
    EXPECT_FALSE(toggle->property("checked").toBool());
    EXPECT_FALSE(VpnApi::systemProxy());
    // The preferences file holds the value as the text "false".
    EXPECT_EQ(QSettings(dir_.filePath("store/preferences.ini"), QSettings::IniFormat).value("systemProxy").toString(),
              "false");

    // After a click the switch still follows the setting when it changes elsewhere.
    app_->setSystemProxy(true);
    EXPECT_TRUE(toggle->property("checked").toBool());
    // Two more clicks, off then on, show the switch still works in both directions after the
    // setting was changed from C++.
    click(toggle);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !app_->systemProxy(); }));
    click(toggle);
    ASSERT_TRUE(testsupport::waitUntil([&] { return app_->systemProxy(); }));
    EXPECT_TRUE(toggle->property("checked").toBool());
}

TEST_F(SystemProxyRow, TheLabelInBothLanguagesBesideTheSwitch)
{
    // Each row gives a locale, the label text expected in it and the screenshot name.
    const struct {
        const char *locale, *text, *shot;
    } rows[] = {{"en_US", "System proxy", "system-proxy-row-en"}, {"zh_CN", "系统代理", "system-proxy-row-zh"}};
    for (const auto &row : rows) {
        setLanguage(row.locale);
        QQuickItem *label = item("systemProxyLabel");
        QQuickItem *toggle = item("systemProxySwitch");
        ASSERT_TRUE(label && toggle);
        EXPECT_EQ(label->property("text").toString(), QString::fromUtf8(row.text)) << row.locale;
        // The label at the left, the switch at the right, side by side on one line.
        const QRectF l = label->mapRectToScene(QRectF(0, 0, label->width(), label->height()));
        const QRectF t = toggle->mapRectToScene(QRectF(0, 0, toggle->width(), toggle->height()));
        // The label's right edge must not pass the switch's left edge.
        EXPECT_LE(l.right(), t.left()) << row.locale;
        // These two checks together mean their vertical ranges overlap, so both sit on one line.
        EXPECT_GT(l.bottom(), t.top()) << row.locale;
        EXPECT_LT(l.top(), t.bottom()) << row.locale;
        // A positive content width shows the text is actually laid out, not just assigned.
        EXPECT_GT(label->property("contentWidth").toReal(), 0) << row.locale;
        EXPECT_TRUE(testsupport::saveScreenshot(window_, QString::fromLatin1(row.shot)));
    }
}
