// The "Applies to" rows (how the link reaches programs) offscreen against the real AppCtrl, its
// preferences file and what the next "open" sends.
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

class LinkReachRow : public testsupport::QmlWindowFixture {
protected:
    // Kept out of SetUp because the second test writes preferences before starting and restarts
    // once per case; it registers an AppCtrl whose store and support folders sit in the temporary
    // directory.
    void start()
    {
        tarnfly::Settings s = tarnfly::Settings::defaults();
        s.apiBase = QStringLiteral("https://127.0.0.1:1"); // nothing listens: no request is needed here
        tarnfly::Settings::setCurrent(s);
        testsupport::run(PlatformConfig::instance().init());
        app_ = Registry::put(std::make_unique<AppCtrl>(dir_.filePath("store"), dir_.filePath("support")));
        ASSERT_TRUE(testsupport::run(app_->init()));
        window_ = load("LinkReachRow { anchors.centerIn: parent; width: 420 }");
        ASSERT_NE(window_, nullptr);
    }

    // The engine is reset before the registry is cleared, and the whole-machine flag on VpnApi is
    // switched back off, so the next test again starts from the system-proxy default.
    void TearDown() override
    {
        engine_.reset();
        Registry::clear();
        VpnApi::setWholeMachine(false, false);
    }

    // Opens a fresh QSettings on each call, so it reads what AppCtrl has written to
    // store/preferences.ini; a missing key gives an empty string, and booleans come back as text
    // such as "true".
    QString stored(const char *key)
    {
        return QSettings(dir_.filePath("store/preferences.ini"), QSettings::IniFormat).value(key).toString();
    }

    QQuickItem *item(const char *name) { return testsupport::findInWindow(window_, QString::fromLatin1(name)); }

    // QTest clicks in window coordinates, so the item's centre is mapped to the scene first.
    void click(QQuickItem *target)
    {
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    QTemporaryDir dir_;
    AppCtrl *app_ = nullptr;
    QQuickWindow *window_ = nullptr;
};

} // namespace

TEST_F(LinkReachRow, ChoosingWholeMachineStoresItShowsTheKillSwitchAndReachesTheNextOpen)
{
    start();
    QQuickItem *proxy = item("linkReachSystemProxy");
    QQuickItem *whole = item("linkReachWholeMachine");
    QQuickItem *kill = item("killSwitch");
    ASSERT_NE(proxy, nullptr);
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(kill, nullptr);
    EXPECT_TRUE(proxy->property("checked").toBool()) << "the system proxy by default";
    EXPECT_FALSE(kill->isVisible()) << "the kill switch belongs to the whole machine only";
    EXPECT_FALSE(VpnApi::wholeMachine());

    click(whole);
    // The choice may take effect after the click returns, so the test polls the controller before
    // it checks the radio, VpnApi and the file.
    ASSERT_TRUE(testsupport::waitUntil([&] { return app_->linkReach() == "whole_machine"; }));
    EXPECT_FALSE(proxy->property("checked").toBool());
    EXPECT_TRUE(VpnApi::wholeMachine());
    EXPECT_EQ(stored("linkReach"), "whole_machine");
    ASSERT_TRUE(testsupport::waitUntil([&] { return kill->isVisible(); }));

    QQuickItem *killToggle = item("killSwitchSwitch");
    ASSERT_NE(killToggle, nullptr);
    EXPECT_FALSE(killToggle->property("checked").toBool()) << "off by default";
    click(killToggle);
    ASSERT_TRUE(testsupport::waitUntil([&] { return app_->killSwitch(); }));
    EXPECT_EQ(stored("killSwitch"), "true");

    // Going back to the system proxy turns the whole-machine flag off again and overwrites the
    // stored reach.
    click(proxy);
    ASSERT_TRUE(testsupport::waitUntil([&] { return app_->linkReach() == "system_proxy"; }));
    EXPECT_FALSE(VpnApi::wholeMachine());
    EXPECT_EQ(stored("linkReach"), "system_proxy");
}

// Only the exact strings are accepted: "yes" leaves the kill switch off, and "Whole machine" falls
// back to the system proxy while the valid "true" is still read.
TEST_F(LinkReachRow, StoredChoicesAreReadBackAndDamagedOnesKeepTheDefaults)
{
    // (stored reach, stored kill switch, whole machine after start, kill switch after start)
    const struct {
        const char *reach, *kill;
        bool whole, killSwitch;
    } cases[] = {
        {"whole_machine", "true", true, true},
        {"whole_machine", "yes", true, false},
        {"Whole machine", "true", false, true},
        {"", "", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.reach) + "/" + c.kill);
        {
            // The block closes before start so this QSettings is destroyed and its values are
            // written before AppCtrl reads the file.
            QSettings s(dir_.filePath("store/preferences.ini"), QSettings::IniFormat);
            s.setValue("linkReach", c.reach);
            s.setValue("killSwitch", c.kill);
        }
        start();
        EXPECT_EQ(app_->linkReach() == "whole_machine", c.whole);
        EXPECT_EQ(app_->killSwitch(), c.killSwitch);
        EXPECT_EQ(VpnApi::wholeMachine(), c.whole);
        // Torn down by hand so the next case's start registers a new AppCtrl against the same
        // temporary directory.
        engine_.reset();
        Registry::clear();
    }
}
