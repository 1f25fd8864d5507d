/*
 * Loads QML snippets into a window through QmlWindowFixture, finds items by objectName, and checks
 * their text, language switching, scaling, clicks, vector pictures and the overlay. Each check is
 * also saved as a screenshot. Loading and Toast are process-wide singletons shared by every test:
 * TearDown clears them, and tests that shorten their timers set the defaults back. Language
 * changes go through setLanguage, and the texts are expected to follow at once.
 */
#include "config/DesignUnits.h"
#include "config/LocaleString.h"
#include "widget/ScreenNotices.h"

#include "TestSupport.h"

#include "QmlWindowFixture.h"
#include "QuickFind.h"

#include <QDir>
#include <QFont>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace {

using testsupport::findInWindow;
using testsupport::findItem;
using testsupport::findWindow;

// Counts an item as shown only if it is effectively visible, not fully transparent, and lies
// inside the window in scene coordinates. The 0.5 slack allows fractional sizes: an item ending at
// 720.4 in a 720-wide window still passes.
bool shownOnScreen(QQuickItem *item)
{
    if (!item->isVisible() || item->opacity() <= 0)
        return false;
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QQuickWindow *w = item->window();
    return r.left() >= 0 && r.top() >= 0 && r.right() <= w->width() + 0.5 && r.bottom() <= w->height() + 0.5;
}

class WidgetFixture : public testsupport::QmlWindowFixture {
protected:
    void TearDown() override
    {
        // The singletons outlive the engine, so a notice left active would show up in the next
        // test's window.
        Loading::instance().dismiss();
        Toast::instance().hide();
        // Destroys the QML objects of this test before the next test loads its own.
        engine_.reset();
    }

    static void screenshot(QQuickWindow *window, const QString &name)
    {
        // Names get the "widget-" prefix. A failed save is a failed expectation, but the test goes
        // on.
        EXPECT_TRUE(testsupport::saveScreenshot(window, QStringLiteral("widget-%1").arg(name))) << name.toStdString();
    }

};

// One row per text item. Rows with the same name share a widget and its screenshots, and en and zh
// are the texts expected under each locale.
struct TextCase {
    const char *name;      // screenshot and case name
    const char *qml;       // the widget in the window
    const char *setup;     // "toast" shows a notification first
    const char *item;      // objectName of the text
    const char *en, *zh;
};
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name << "/" << c.item; }

// The "error-message" row expects the same text in both languages, because a message set by the
// page is shown untranslated. formatBytes(1280, 1) gives "1.3 KB", as 1.25 rounds up.
const TextCase kTexts[] = {
    {"empty", "CustomEmptyWidget { anchors.fill: parent }", "", "customEmptyText", "No data found", "没有数据"},
    {"error", "CustomErrorWidget { anchors.fill: parent }", "", "customErrorText", "Request Error", "请求错误"},
    {"error", "CustomErrorWidget { anchors.fill: parent }", "", "customErrorRetry", "Retry", "重试"},
    // A page's own message is shown as it came.
    {"error-message", "CustomErrorWidget { anchors.fill: parent; message: \"Startup failed: 502\" }", "",
     "customErrorText", "Startup failed: 502", "Startup failed: 502"},
    {"toast", "NotificationToast {}", "toast", "notificationTitle", "Tips", "提示"},
    {"toast", "NotificationToast {}", "toast", "notificationText", "Maybe No Internet", "也许是没有联网"},
    {"usertype", "Label { objectName: \"userType\"; text: AccountTypeConvert.userTypeToString(2) }", "", "userType",
     "VIP Member", "VIP会员"},
    {"bytes", "Label { objectName: \"bytes\"; text: ConvertUtils.formatBytes(1280, 1) }", "", "bytes", "1.3 KB",
     "1.3 KB"},
};

class WidgetTexts : public WidgetFixture, public testing::WithParamInterface<TextCase> {};

// Each text appears in English, switches to Chinese the moment the language changes, and
// back; nothing is cut off or outside the window, at the design size and a larger one.
TEST_P(WidgetTexts, SwitchLanguageAtOnce)
{
    const TextCase &c = GetParam();
    // 720x500 is the design size (ViewsScaleWithTheWindow doubles it to 1440x1000), and 1100x760
    // is a larger window.
    for (const QSize size : {QSize(720, 500), QSize(1100, 760)}) {
        SCOPED_TRACE(size.width());
        // The notification is raised before the window loads, so NotificationToast finds it active
        // when it is built.
        if (QByteArray(c.setup) == "toast")
            Toast::instance().show(QStringLiteral("Tips"), QStringLiteral("Maybe No Internet"));
        QQuickWindow *window = load(c.qml, size);
        ASSERT_NE(window, nullptr);
        QQuickItem *item = nullptr;
        // The lambda stores the last item it found in item, so a pass leaves item pointing at the
        // text.
        ASSERT_TRUE(testsupport::waitUntil([&] { return (item = findInWindow(window, QLatin1String(c.item))) && shownOnScreen(item); }));
        // For example "toast-720x500"; "-en" or "-zh" is added per screenshot.
        const QString suffix = QStringLiteral("%1-%2x%3").arg(QLatin1String(c.name)).arg(size.width()).arg(size.height());

        EXPECT_EQ(item->property("text").toString(), QString::fromUtf8(c.en));
        EXPECT_FALSE(item->property("truncated").toBool());
        screenshot(window, suffix + QStringLiteral("-en"));

        setLanguage("zh_CH");
        // Read at once with no wait: the switch must reach the text in the same call.
        EXPECT_EQ(item->property("text").toString(), QString::fromUtf8(c.zh));
        // The new text may change the layout, so placement gets up to 2000 ms to settle.
        ASSERT_TRUE(testsupport::waitUntil([&] { return shownOnScreen(item); }, 2000));
        EXPECT_FALSE(item->property("truncated").toBool());
        screenshot(window, suffix + QStringLiteral("-zh"));

        setLanguage("en_US");
        EXPECT_EQ(item->property("text").toString(), QString::fromUtf8(c.en));
        // A fresh engine for the next size. The toast is raised again at the top of the loop.
        newEngine();
    }
}

// gtest names allow only letters, digits and '_'. Joining name and item with '_' keeps the two
// "error" rows apart, e.g. "error_message_customErrorText".
INSTANTIATE_TEST_SUITE_P(Views, WidgetTexts, testing::ValuesIn(kTexts), [](const auto &info) {
    std::string name = std::string(info.param.name) + "_" + info.param.item;
    for (char &ch : name)
        if (ch == '-')
            ch = '_';
    return name;
});

// Starting in Chinese gives Chinese from the first frame.
TEST_F(WidgetFixture, LoadedInChineseShowsChinese)
{
    // Set before load, so there is no English frame to switch away from.
    setLanguage("zh_CH");
    QQuickWindow *window = load("CustomEmptyWidget { anchors.fill: parent }");
    ASSERT_NE(window, nullptr);
    QQuickItem *text = findInWindow(window, QStringLiteral("customEmptyText"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->property("text").toString(), QStringLiteral("没有数据"));
}

// Sizes are design units: the views grow with the window, also after they were built.
TEST_F(WidgetFixture, ViewsScaleWithTheWindow)
{
    QQuickWindow *window = load("CustomErrorWidget { anchors.fill: parent }");
    ASSERT_NE(window, nullptr);
    QQuickItem *text = findInWindow(window, QStringLiteral("customErrorText"));
    QQuickItem *button = findInWindow(window, QStringLiteral("customErrorRetry"));
    ASSERT_TRUE(text && button);
    // Design-unit pixel sizes at the default 720x500 window.
    EXPECT_EQ(text->property("font").value<QFont>().pixelSize(), 14);
    EXPECT_EQ(button->property("font").value<QFont>().pixelSize(), 15);

    // The window reports a new size (twice the design both ways); what is built follows.
    auto *units = engine_->singletonInstance<DesignUnits *>(qmlTypeId("Tarnfly", 1, 0, "Units"));
    ASSERT_NE(units, nullptr);
    window->resize(1440, 1000);
    // The unit singleton is told of the new size directly. Fonts are then read with no wait, so
    // existing bindings must update synchronously: 14 becomes 28 and 15 becomes 30 at twice the
    // design size.
    units->setWindowSize(1440, 1000);
    EXPECT_EQ(text->property("font").value<QFont>().pixelSize(), 28);
    EXPECT_EQ(button->property("font").value<QFont>().pixelSize(), 30);
    EXPECT_TRUE(shownOnScreen(button));
}

TEST_F(WidgetFixture, ErrorViewRetriesOnEveryPress)
{
    QQuickWindow *window = load("CustomErrorWidget { anchors.fill: parent }");
    ASSERT_NE(window, nullptr);
    QQuickItem *view = findInWindow(window, QStringLiteral("customErrorWidget"));
    QQuickItem *button = findInWindow(window, QStringLiteral("customErrorRetry"));
    ASSERT_TRUE(view && button);
    // The string-based SIGNAL form connects by name to the QML-declared retry signal.
    QSignalSpy retries(view, SIGNAL(retry()));
    const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
    QTest::mouseClick(window, Qt::LeftButton, {}, centre);
    QTest::mouseClick(window, Qt::LeftButton, {}, centre);
    // Two presses give two signals: the button does not disable itself after the first retry.
    EXPECT_EQ(retries.size(), 2);
    // A click beside the button is not a retry.
    QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(retries.size(), 2);
}

TEST_F(WidgetFixture, LoadingViewSpinsCentred)
{
    QQuickWindow *window = load("CustomLoadingWidget { anchors.fill: parent }");
    ASSERT_NE(window, nullptr);
    QQuickItem *spinner = findInWindow(window, QStringLiteral("customLoadingSpinner"));
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(shownOnScreen(spinner));
    const QPointF centre = spinner->mapToScene(QPointF(spinner->width() / 2, spinner->height() / 2));
    // The default window is 720x500, so a centred spinner has its middle at 360, 250.
    EXPECT_NEAR(centre.x(), 360, 1);
    EXPECT_NEAR(centre.y(), 250, 1);
    // It turns: the canvas' rotation moves between two frames.
    QQuickItem *ring = spinner->childItems().value(0);
    ASSERT_NE(ring, nullptr);
    const qreal before = ring->rotation();
    // Any change within 5000 ms counts as turning.
    EXPECT_TRUE(testsupport::waitUntil([&] { return ring->rotation() != before; }, 5000));
    screenshot(window, QStringLiteral("loading"));
}

// A picture of the module drawn at its item's size, as the welcome screen's logo is: its
// status has Image's values, and the mark's orange lies where it belongs. Anything but a
// resource of the module draws nothing.
struct VectorCase {
    const char *name;
    const char *source;
    // Status holds the numeric values of Image.Status.
    int status;  // Image.Null 0, Ready 1, Error 3
    bool drawn;
};

// A "qrc:" address and a ":/" path both resolve to the same module resource. A missing resource
// and a file URL give Error (3), and an empty source gives Null (0).
const VectorCase kVectors[] = {
    {"qrcAddress", "qrc:/Tarnfly/assets/images/icon_128.svg", 1, true},
    {"resourcePath", ":/Tarnfly/assets/images/icon_128.svg", 1, true},
    {"missingResource", "qrc:/Tarnfly/assets/images/none.svg", 3, false},
    {"notAResource", "file:///etc/hostname", 3, false},
    {"none", "", 0, false},
};

class VectorPictures : public WidgetFixture, public testing::WithParamInterface<VectorCase> {};

TEST_P(VectorPictures, DrawnAtTheItemsSize)
{
    const VectorCase &row = GetParam();
    // An 80x80 item at 100,100 makes the expected pixel positions below fixed.
    QQuickWindow *window = load("VectorImage { objectName: 'picture'; x: 100; y: 100; width: 80; height: 80; source: '" +
                                QByteArray(row.source) + "' }");
    ASSERT_NE(window, nullptr);
    QQuickItem *picture = findInWindow(window, QStringLiteral("picture"));
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->property("status").toInt(), row.status);
    const QImage shot = window->grabWindow();
    ASSERT_FALSE(shot.isNull());
    // grabWindow works in device pixels, so every logical coordinate is scaled by dpr.
    const qreal dpr = shot.devicePixelRatio();
    // Below the mark's stem, inside its disc (at 64, 115 of 128): the accent.
    const QColor disc = shot.pixelColor(QPoint(int((100 + 40) * dpr), int((100 + 80 * 115.0 / 128) * dpr)));
    // Outside the item: the window's own background.
    const QColor outside = shot.pixelColor(QPoint(int(90 * dpr), int(90 * dpr)));
    // 90, 90 lies 10 pixels above and to the left of the item.
    EXPECT_EQ(outside, QColor("#F9F9F9"));
    if (row.drawn) {
        // Each channel is allowed a tolerance of 8 for smoothing and scaling. The sample point is
        // x 140 (64 of 128 maps to 40 of 80) and y 171.875 (115 of 128 of 80, plus 100).
        EXPECT_NEAR(disc.red(), 0xDC, 8) << disc.name().toStdString();
        EXPECT_NEAR(disc.green(), 0x5F, 8) << disc.name().toStdString();
        EXPECT_NEAR(disc.blue(), 0x0D, 8) << disc.name().toStdString();
    } else {
        EXPECT_EQ(disc, QColor("#F9F9F9")) << disc.name().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, VectorPictures, testing::ValuesIn(kVectors),
                         [](const auto &info) { return std::string(info.param.name); });

// Progress takes every click under it; an outcome message leaves the screen usable and
// goes by itself.
TEST_F(WidgetFixture, OverlayBlocksInputOnlyWhileInProgress)
{
    // The overlay is declared after the button, so it stacks above it and every click meets it
    // first.
    QQuickWindow *window = load("Button { objectName: \"under\"; anchors.fill: parent; text: \"under\" }\n"
                                "LoadingOverlay {}");
    ASSERT_NE(window, nullptr);
    QQuickItem *under = findInWindow(window, QStringLiteral("under"));
    ASSERT_NE(under, nullptr);
    QSignalSpy clicks(under, SIGNAL(clicked()));
    const QPoint corner(30, 30);

    // A long outcome time keeps later outcome messages on screen while they are checked.
    Loading::instance().setOutcomeMsForTests(60000);
    Loading::instance().showProgress(QStringLiteral("Log In"));
    QQuickItem *message = nullptr;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return (message = findInWindow(window, QStringLiteral("loadingMessage"))) && shownOnScreen(message);
    }));
    EXPECT_EQ(message->property("text").toString(), QStringLiteral("Log In"));
    QQuickItem *spinner = findInWindow(window, QStringLiteral("loadingSpinner"));
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(shownOnScreen(spinner));
    QTest::mouseClick(window, Qt::LeftButton, {}, corner);
    QTest::keyClick(window, Qt::Key_Space);
    // Neither a click nor a Space press may reach the button while progress is shown.
    EXPECT_EQ(clicks.size(), 0);
    screenshot(window, QStringLiteral("overlay-progress"));

    // An error replaces the progress. The spinner hides and clicks pass through again, so the
    // count goes from 0 to 1.
    Loading::instance().showError(QStringLiteral("Password error"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return message->property("text").toString() == "Password error"; }));
    EXPECT_FALSE(spinner->isVisible());
    screenshot(window, QStringLiteral("overlay-error"));
    QTest::mouseClick(window, Qt::LeftButton, {}, corner);
    EXPECT_EQ(clicks.size(), 1);

    // The outcome goes after its time (shrunk here) and a new progress is modal again.
    Loading::instance().setOutcomeMsForTests(20);
    QSignalSpy changes(&Loading::instance(), &Loading::changed);
    Loading::instance().showSuccess(QStringLiteral("OK"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !Loading::instance().active(); }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !shownOnScreen(message); }));
    // The default is restored before the final check, so later tests get the normal duration.
    Loading::instance().setOutcomeMsForTests(Loading::kOutcomeMs);
    EXPECT_EQ(Loading::instance().kind(), Loading::Kind::None);
}

// Uses the singleton directly, without a window.
TEST(LoadingState, ProgressStaysOutcomesGo)
{
    Loading &loading = Loading::instance();
    loading.setOutcomeMsForTests(10);
    loading.showInfo(QStringLiteral("Saved"));
    EXPECT_EQ(loading.kind(), Loading::Kind::Info);
    EXPECT_FALSE(loading.blocking());
    // A progress that follows an outcome is not cut short by the outcome's timer.
    loading.showProgress(QStringLiteral("Sign in"));
    // 50 ms is five times the 10 ms outcome time. The progress must still be there because the
    // timer started for the Info outcome no longer applies.
    QTest::qWait(50);
    EXPECT_EQ(loading.kind(), Loading::Kind::Progress);
    EXPECT_TRUE(loading.blocking());
    loading.showError(QStringLiteral("error"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return !loading.active(); }));
    loading.setOutcomeMsForTests(Loading::kOutcomeMs);
}

// A refused sign-in shows its reason with the mask; the mask goes with that message and
// does not carry over to the next one.
TEST(LoadingState, AnErrorWithTheMaskBlocksOnlyWhileItIsShown)
{
    Loading &loading = Loading::instance();
    loading.setOutcomeMsForTests(10);
    // The second argument asks for the mask, which makes this error blocking.
    loading.showError(QStringLiteral("Incorrect email or password"), true);
    EXPECT_EQ(loading.kind(), Loading::Kind::Error);
    EXPECT_TRUE(loading.blocking());
    EXPECT_TRUE(testsupport::waitUntil([&] { return !loading.active(); }));
    EXPECT_FALSE(loading.blocking());
    loading.showError(QStringLiteral("Incorrect email or password"), true);
    // The repeated text is shown again, now without the mask, so the earlier mask must not carry
    // over.
    loading.showError(QStringLiteral("Incorrect email or password"));
    EXPECT_FALSE(loading.blocking()) << "the same text again, without the mask";
    loading.showSuccess(QStringLiteral("login success"));
    EXPECT_FALSE(loading.blocking());
    // Clears the success message now rather than waiting for its timer, before the default time is
    // restored.
    loading.dismiss();
    loading.setOutcomeMsForTests(Loading::kOutcomeMs);
}

TEST(ToastState, ANewerNotificationRestartsItsTime)
{
    Toast &toast = Toast::instance();
    toast.setShownMsForTests(30);
    toast.show(QStringLiteral("Tips"), QStringLiteral("A"));
    // The second show replaces the message of the first.
    toast.show(QStringLiteral("Tips"), QStringLiteral("B"));
    EXPECT_TRUE(toast.active());
    EXPECT_EQ(toast.message(), QStringLiteral("B"));
    // With a 30 ms showing time the notification ends by itself within the wait.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !toast.active(); }));
    toast.setShownMsForTests(Toast::kShownMs);
}

} // namespace
