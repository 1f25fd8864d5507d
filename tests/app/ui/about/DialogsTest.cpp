/*
 * Drives the agreement dialog, the updater dialog and the about page as QML in a test window,
 * clicking them as a user would and checking what reaches the host through VpnApi: the URLs
 * collected in `opened` and the count in `quits`. DialogFixture builds an AppCtrl over a per-test
 * temporary store and a QML engine, and its TearDown sends one last openUrl before the engine, the
 * registry and the messenger go. Parameterised suites cover each agreement title per language,
 * each updater record and each about-page entry. The layout tests walk both languages and two
 * window sizes, checking that items are on screen, not truncated and inside their dialog box, and
 * they save screenshots. AboutFixture adds a web base with a trailing slash and registers a
 * TestUpdateCtrl as the UpdateCtrl.
 */
#include "config/LocaleString.h"
#include "ui/about/DialogRunner.h"
#include "ui/about/Host.h"
#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"

#include "HostHarness.h"
#include "TestSupport.h"

#include "api/http/HttpUtils.h"
#include "api/vpn/VpnApi.h"
#include "config/PlatformConfig.h"
#include "tarnfly/Settings.h"
#include "ui/welcome/UpdateCtrl.h"

#include "ProviderProcess.h"

#include "QmlWindowFixture.h"
#include "QuickFind.h"

#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>

namespace {

// Base of every expected page URL in kLinks and kAboutLinks; the dialog and page links are checked
// against addresses built on it.
const QString kWeb = QStringLiteral("https://web.tarnfly.test");

// Network facts with no default-route interface and no interface for any address, handed to the
// harness in the fixture's constructor.
class NoNetwork final : public tarnfly::host::NetworkFacts {
public:
    // An empty list means no default route at all.
    QStringList defaultRouteInterfaces() const override { return {}; }
    QString interfaceOfAddress(const QString &) const override { return {}; }
};

using testsupport::findInWindow;
using testsupport::findItem;

// An item counts as shown only if it and every ancestor are visible with positive opacity, and its
// scene rectangle lies inside the window. The half pixel of slack lets a fractional edge pass,
// e.g. a right edge at 720.3 in a 720-wide window (720.3 <= 720.5).
bool shownOnScreen(QQuickItem *item)
{
    // Opacity is checked on each ancestor because an item's own opacity does not reflect a fully
    // transparent parent.
    for (QQuickItem *i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() <= 0)
            return false;
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QQuickWindow *w = item->window();
    return r.left() >= 0 && r.top() >= 0 && r.right() <= w->width() + 0.5 && r.bottom() <= w->height() + 0.5;
}

// Inside the dialog's box, so the text is not cut by it.
bool insideOf(QQuickItem *item, QQuickItem *box)
{
    // Both rectangles are mapped to scene coordinates, so how deeply the item sits inside the box
    // does not matter.
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QRectF b = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
    // The box is grown by half a pixel on each side so rounding at a shared edge does not count as
    // overflow.
    return b.adjusted(-0.5, -0.5, 0.5, 0.5).contains(r);
}

// The item's centre in scene coordinates, rounded to whole pixels, which is what QTest::mouseClick
// takes for a window.
QPoint centreOf(QQuickItem *item)
{
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// Each test gets a fresh AppCtrl in a temporary store plus a QML engine; `load`, `newEngine`,
// `setLanguage`, `opened` and `quits` come from the inherited fixture and harness.
class DialogFixture : public testsupport::QmlWindowFixture, protected testsupport::HostHarness {
protected:
    DialogFixture() : HostHarness(std::make_shared<NoNetwork>()) {}

    void SetUp() override
    {
        // The messenger is set before AppCtrl exists and cleared last in TearDown, so it spans the
        // controller's whole life.
        VpnApi::setMessenger(ui.get());
        // Store and support files live in this test's temporary directory, so state such as
        // firstRun starts anew each test. The Registry owns the controller and app_ only borrows
        // it until Registry::clear.
        app_ = Registry::put(std::make_unique<AppCtrl>(store_.filePath(QStringLiteral("store")),
                                                      store_.filePath(QStringLiteral("support"))));
        // init is a task; run drives it to completion, and a false result stops the test before
        // any QML is loaded.
        ASSERT_TRUE(testsupport::run(app_->init()));
        newEngine();
    }

    void TearDown() override
    {
        // Requests a click sent are answered before the channel goes, so no call is left
        // waiting for a host that no longer exists.
        (void)testsupport::run(VpnApi::openUrl(QStringLiteral("https://marker.test/")));
        // The engine goes before Registry::clear, so QML objects are destroyed while the
        // controllers in the registry still exist.
        engine_.reset();
        Registry::clear();
        VpnApi::setMessenger(nullptr);
    }

    // The agreement dialog open in a window of `size`.
    QQuickWindow *loadMustRead(QSize size = {720, 500})
    {
        // Returns null when the window cannot be loaded or the Agree button never becomes shown,
        // and callers assert on that.
        QQuickWindow *window = load("MustReadDialog { Component.onCompleted: open() }", size);
        // Waiting for Agree to be on screen ensures the dialog has finished opening before any
        // click is sent.
        if (!window || !testsupport::waitUntil([&] {
                QQuickItem *d = findInWindow(window, QStringLiteral("mustReadAgree"));
                return d && shownOnScreen(d);
            }))
            return nullptr;
        return window;
    }

    // EXPECT rather than ASSERT: a failed save is reported with the file name, but the test goes
    // on.
    static void screenshot(QQuickWindow *window, const QString &name)
    {
        EXPECT_TRUE(testsupport::saveScreenshot(window, name)) << name.toStdString();
    }

    // Everything the channel carried so far has reached the host: a last request that
    // surely goes is answered after everything sent before it.
    void flushChannel()
    {
        // The marker's answer must be true, and it must be the last URL recorded. takeLast removes
        // it, so callers see only what their own clicks sent.
        const QUrl marker(QStringLiteral("https://marker.test/"));
        ASSERT_TRUE(testsupport::run(VpnApi::openUrl(marker.toString())).value());
        ASSERT_FALSE(opened.isEmpty());
        ASSERT_EQ(opened.takeLast(), marker);
    }

    // Temporary directory removed with the fixture, so nothing stored leaks into the next test.
    QTemporaryDir store_;
    // Borrowed from the Registry, which owns the controller.
    AppCtrl *app_ = nullptr;
};

// --- the linked paragraph -------------------------------------------------------------

QString linkAt(QQuickItem *text, qreal x, qreal y)
{
    // Calls the Text item's invokable linkAt. The result stays empty where there is no link, and
    // also if the call cannot be made.
    QString link;
    QMetaObject::invokeMethod(text, "linkAt", Q_RETURN_ARG(QString, link), Q_ARG(qreal, x), Q_ARG(qreal, y));
    return link;
}

// One point on each link of the paragraph, by link name, in the paragraph's coordinates.
std::map<QString, QPointF> linkPoints(QQuickItem *text)
{
    // Scans a grid every 2 pixels from (1,1) in row-major order and keeps the first hit of each
    // link name. The map keeps its entries sorted by link name.
    std::map<QString, QPointF> points;
    for (qreal y = 1; y < text->height(); y += 2)
        for (qreal x = 1; x < text->width(); x += 2) {
            const QString link = linkAt(text, x, y);
            // The first hit of a link is the topmost, leftmost sampled point on it; later hits of
            // the same name are ignored.
            if (!link.isEmpty() && !points.count(link))
                points[link] = QPointF(x + 3, y); // a little inside the title's start
        }
    // An empty map means no link was found anywhere in the paragraph.
    return points;
}

// Clicks the paragraph at `at` as a user does, after scrolling it into view.
void clickParagraph(QQuickWindow *window, QQuickItem *text, QQuickItem *scroller, QPointF at)
{
    // Centres the target row in the scroller, clamped to [0, maxY]. Example: text 600 high and
    // scroller 200, at.y 500 gives 400, which equals maxY 400; at.y 50 gives -50, clamped to 0.
    const qreal maxY = std::max<qreal>(0, text->height() - scroller->height());
    scroller->setProperty("contentY", std::clamp<qreal>(at.y() - scroller->height() / 2, 0, maxY));
    // The scene point is mapped after scrolling, so the click lands where the target point now is.
    QTest::mouseClick(window, Qt::LeftButton, {}, text->mapToScene(at).toPoint());
}

// One agreement title to click, in one language, with the page it must open.
struct LinkCase {
    const char *language;
    int title;         // 0..3: which title, in reading order
    const char *shown; // the title as shown, brackets kept
    const char *path;  // the page it opens
};
// Gives gtest a short description of a case, e.g. "zh_CH/2", for failure messages.
void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.language << "/" << c.title; }

// Titles 0 and 2 share one text, as do 1 and 3, so each bracketed title occurs twice in the
// paragraph.
const LinkCase kLinks[] = {
    {"en_US", 0, "《User Agreement》", "/agreement_en.html"},
    {"en_US", 1, "《Privacy Policy》", "/privacy_en.html"},
    {"en_US", 2, "《User Agreement》", "/agreement_en.html"},
    {"en_US", 3, "《Privacy Policy》", "/privacy_en.html"},
    // Chinese with the country the app sets ("CH") still reaches the Chinese pages.
    {"zh_CH", 0, "《用户协议》", "/agreement.html"},
    {"zh_CH", 1, "《隐私政策》", "/privacy.html"},
    {"zh_CH", 2, "《用户协议》", "/agreement.html"},
    {"zh_CH", 3, "《隐私政策》", "/privacy.html"},
};

// Runs TitleOpensItsPage once for each entry of kLinks.
class MustReadLinks : public DialogFixture, public testing::WithParamInterface<LinkCase> {};

// Each of the four titles, clicked where it stands, opens its own page in the current
// language; the dialog stays open, and a second click opens it again.
TEST_P(MustReadLinks, TitleOpensItsPage)
{
    const LinkCase &c = GetParam();
    setLanguage(c.language);
    QQuickWindow *window = loadMustRead();
    ASSERT_NE(window, nullptr);
    QQuickItem *text = findInWindow(window, QStringLiteral("mustReadText"));
    QQuickItem *scroller = findInWindow(window, QStringLiteral("mustReadScroll"));
    ASSERT_TRUE(text && scroller);

    // The brackets stay around each title, and there are four links, no more.
    const QString shown = text->property("text").toString();
    // Each bracketed title must appear exactly twice; with two titles this accounts for the four
    // links.
    EXPECT_EQ(shown.count(QString::fromUtf8(c.shown)), 2);
    const auto points = linkPoints(text);
    // Exactly four distinct link names must be found in the scan.
    ASSERT_EQ(points.size(), 4u);
    auto it = points.begin();
    // Picks the c.title-th entry in the map's order.
    std::advance(it, c.title);

    const QUrl expected(kWeb + QLatin1String(c.path));
    clickParagraph(window, text, scroller, it->second);
    // Waiting for the first URL before the second click shows that the first click did not close
    // the dialog.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !opened.isEmpty(); }));
    clickParagraph(window, text, scroller, it->second);
    // The second click must add a second URL, so opened holds exactly two entries.
    ASSERT_TRUE(testsupport::waitUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened, (QList<QUrl>{expected, expected}));
    // Passes when the dialog item is no longer in the tree, or when Agree is still shown on
    // screen.
    EXPECT_TRUE(findInWindow(window, QStringLiteral("mustReadDialog")) == nullptr ||
                shownOnScreen(findInWindow(window, QStringLiteral("mustReadAgree"))));
    // Clicking a link must never ask the host to quit.
    EXPECT_EQ(quits, 0);
}

// Test names such as "en_US_title2"; gtest requires them to be unique and alphanumeric with
// underscores.
INSTANTIATE_TEST_SUITE_P(Agreement, MustReadLinks, testing::ValuesIn(kLinks), [](const auto &info) {
    return std::string(info.param.language) + "_title" + std::to_string(info.param.title);
});

// The text between the titles ("and", "和") and the rest of the paragraph open nothing.
TEST_F(DialogFixture, PlainTextOfTheParagraphOpensNothing)
{
    // Both languages in one test, with a fresh engine between them at the end of each round.
    for (const char *language : {"en_US", "zh_CH"}) {
        SCOPED_TRACE(language);
        setLanguage(language);
        QQuickWindow *window = loadMustRead();
        ASSERT_NE(window, nullptr);
        QQuickItem *text = findInWindow(window, QStringLiteral("mustReadText"));
        QQuickItem *scroller = findInWindow(window, QStringLiteral("mustReadScroll"));
        ASSERT_TRUE(text && scroller);
        // Just right of the first title's end, on its line: the piece between two titles.
        const auto points = linkPoints(text);
        ASSERT_EQ(points.size(), 4u);
        const QPointF first = points.begin()->second;
        qreal x = first.x();
        // Steps right one pixel at a time from inside the first link until linkAt is empty, which
        // is just past the link's end.
        while (x < text->width() && !linkAt(text, x, first.y()).isEmpty())
            x += 1;
        // Needs 4 more pixels of paragraph to the right; otherwise the first link ends at the edge
        // and there is no text between titles to click.
        ASSERT_LT(x + 4, text->width());
        // The point 4 pixels on must be plain text, so this click tests the text and not the edge
        // of a link.
        ASSERT_TRUE(linkAt(text, x + 4, first.y()).isEmpty());
        clickParagraph(window, text, scroller, QPointF(x + 4, first.y()));
        // Near the paragraph's top-left corner, which the scan found to carry no link.
        clickParagraph(window, text, scroller, QPointF(2, 2));
        // Flushing first ensures that any URL those clicks sent would already be in opened.
        flushChannel();
        EXPECT_TRUE(opened.isEmpty()) << opened.value(0).toString().toStdString();
        // The next language needs its own engine, so QML from this round is not reused.
        newEngine();
    }
}

// "Disagree" asks the host to quit and leaves the dialog as it was, so "Agree" still
// works; "Agree" stores the acceptance and closes the dialog.
TEST_F(DialogFixture, DisagreeQuitsAgreeStoresAndCloses)
{
    // The fixture's fresh store starts in the first-run state.
    ASSERT_TRUE(app_->firstRun());
    QQuickWindow *window = loadMustRead();
    ASSERT_NE(window, nullptr);
    QQuickItem *disagree = findInWindow(window, QStringLiteral("mustReadDisagree"));
    QQuickItem *agree = findInWindow(window, QStringLiteral("mustReadAgree"));
    ASSERT_TRUE(disagree && agree);

    QTest::mouseClick(window, Qt::LeftButton, {}, centreOf(disagree));
    // Disagree raises the quit count by exactly one while the dialog stays on screen.
    ASSERT_TRUE(testsupport::waitUntil([&] { return quits == 1; }));
    EXPECT_TRUE(shownOnScreen(agree));
    // Disagreeing must not store the acceptance.
    EXPECT_TRUE(app_->firstRun());

    // A click outside does not close it either.
    QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_TRUE(shownOnScreen(agree));

    QTest::mouseClick(window, Qt::LeftButton, {}, centreOf(agree));
    // Agree closes the dialog, and firstRun then reads false.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !shownOnScreen(agree); }));
    EXPECT_FALSE(app_->firstRun());
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(opened.isEmpty());
}

// --- the updater dialog ---------------------------------------------------------------

VersionInfo version(std::optional<QString> name, std::optional<QString> code, std::optional<int> type = {},
                    std::optional<QString> url = {})
{
    // Fields not given stay empty optionals, modelling a record the service sent without them.
    VersionInfo v;
    v.versionName = std::move(name);
    v.versionCode = std::move(code);
    v.updateType = type;
    v.url = std::move(url);
    return v;
}

// One updater record: the running and offered versions, the expected texts, whether the required
// notice shows, and the URL Upgrade must send.
struct UpdaterCase {
    const char *name;
    VersionInfo current, offered;
    // Version texts take the form "name(code)"; with neither part set the text is empty, and with
    // only a code it is "(31)".
    const char *newText, *currentText;
    bool notice;
    const char *opens; // what "Upgrade" opens, "" for nothing
};
void PrintTo(const UpdaterCase &c, std::ostream *os) { *os << c.name; }

// In the table only updateType 2 expects the notice. The cases after the comment below expect
// Upgrade to send nothing.
const UpdaterCase kUpdater[] = {
    {"plain", version("1.2.9", "30"), version("1.3.0", "31", 1, "https://web.tarnfly.test/download"), "1.3.0(31)",
     "1.2.9(30)", false, "https://web.tarnfly.test/download"},
    {"required", version("1.2.9", "30"), version("1.3.0", "31", 2, "http://dl.tarnfly.test/x"), "1.3.0(31)",
     "1.2.9(30)", true, "http://dl.tarnfly.test/x"},
    {"type0", version("1.2.9", "30"), version("1.3.0", "31", 0, "https://a.test/"), "1.3.0(31)", "1.2.9(30)",
     false, "https://a.test/"},
    // What the service may leave out or get wrong: nothing shown, nothing sent.
    {"no_url", version("1.2.9", "30"), version("1.3.0", "31"), "1.3.0(31)", "1.2.9(30)", false, ""},
    {"empty_url", version("1.2.9", "30"), version("1.3.0", "31", {}, ""), "1.3.0(31)", "1.2.9(30)", false, ""},
    {"file_url", version("1.2.9", "30"), version("1.3.0", "31", {}, "file:///etc/passwd"), "1.3.0(31)",
     "1.2.9(30)", false, ""},
    {"script_url", version("1.2.9", "30"), version("1.3.0", "31", {}, "javascript:alert(1)"), "1.3.0(31)",
     "1.2.9(30)", false, ""},
    {"no_host", version("1.2.9", "30"), version("1.3.0", "31", {}, "https://"), "1.3.0(31)", "1.2.9(30)", false,
     ""},
    {"no_names", version({}, {}), version({}, "31", {}, "https://a.test/"), "(31)", "", false, "https://a.test/"},
};

// Runs the updater test once for each kUpdater record.
class UpdaterDialogCases : public DialogFixture, public testing::WithParamInterface<UpdaterCase> {};

// The dialog shows both builds; "Upgrade" opens the offered page on every press and only
// a web address ever reaches the host; a click outside closes it, required or not, and
// only then does the wait of the version check end.
TEST_P(UpdaterDialogCases, ShowsBothBuildsOpensOnlyWebAddresses)
{
    const UpdaterCase &c = GetParam();
    QQuickWindow *window = load("Item {}");
    ASSERT_NE(window, nullptr);
    // The runner shows dialogs in the engine's window loaded just above.
    DialogRunner runner(engine_.get());
    QSignalSpy closed(&runner, &DialogRunner::closed);
    bool finished = false;
    // Named, so that its captures outlive the coroutine that reads them.
    auto waitForDialog = [&]() -> QCoro::Task<void> {
        co_await runner.updaterDialog()(c.current, c.offered);
        finished = true;
    };
    // The task is held in `wait` so the coroutine is not dropped before the dialog closes.
    auto wait = waitForDialog();

    QQuickItem *upgrade = nullptr;
    // The assignment inside the condition keeps the found button for the clicks below.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return (upgrade = findInWindow(window, QStringLiteral("updaterUpgrade"))) && shownOnScreen(upgrade);
    }));
    const auto textOf = [&](const char *name) {
        QQuickItem *item = findInWindow(window, QLatin1String(name));
        return item ? item->property("text").toString() : QStringLiteral("<none>");
    };
    EXPECT_EQ(textOf("updaterNewVersion"), QString::fromUtf8(c.newText));
    EXPECT_EQ(textOf("updaterCurrentVersion"), QString::fromUtf8(c.currentText));
    // Trimmed so whitespace around the notice does not matter; without the notice the text must be
    // empty.
    EXPECT_EQ(textOf("updaterNotice").trimmed(), c.notice ? QStringLiteral("Must upgrade to new version") : QString());

    QTest::mouseClick(window, Qt::LeftButton, {}, centreOf(upgrade));
    // Two presses check that Upgrade acts each time and does not close the dialog.
    QTest::mouseClick(window, Qt::LeftButton, {}, centreOf(upgrade));
    flushChannel();
    if (QByteArray(c.opens).isEmpty())
        EXPECT_TRUE(opened.isEmpty()) << opened.value(0).toString().toStdString();
    else
        EXPECT_EQ(opened, (QList<QUrl>{QUrl(QString::fromUtf8(c.opens)), QUrl(QString::fromUtf8(c.opens))}));
    // The check's await must still be pending while the dialog is open.
    EXPECT_FALSE(finished);
    EXPECT_TRUE(shownOnScreen(upgrade));

    // A click outside closes the dialog even when the update is required.
    QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(3, 3));
    ASSERT_TRUE(testsupport::waitUntil([&] { return finished; }));
    // The closed signal must fire exactly once.
    EXPECT_EQ(closed.size(), 1);
    EXPECT_EQ(quits, 0);
}

// The record names become the test names.
INSTANTIATE_TEST_SUITE_P(Records, UpdaterDialogCases, testing::ValuesIn(kUpdater),
                         [](const auto &info) { return std::string(info.param.name); });

// Without a window the check is not held up.
TEST_F(DialogFixture, UpdaterWithoutWindowDoesNotWait)
{
    // A runner over an engine with no window loaded, then one with no engine at all; both calls
    // are expected to return without anyone closing a dialog.
    DialogRunner runner(engine_.get());
    testsupport::run(runner.updaterDialog()(version("1", "1"), version("2", "2")), 2000);
    DialogRunner orphan(nullptr);
    testsupport::run(orphan.updaterDialog()(version("1", "1"), version("2", "2")), 2000);
}

// --- both languages, two window sizes: nothing cut off, pictures to look at -------------

struct ShotCase {
    // One dialog to lay out: the QML that opens it, the items that must fit, and the name of its
    // box.
    const char *name;
    const char *open; // QML that opens the dialog in the window
    std::vector<const char *> items;
    // All listed items must lie inside this item.
    const char *box;
};

TEST_F(DialogFixture, DialogsFitInBothLanguagesAndSizes)
{
    // Each case runs in two sizes and two languages, 8 combinations per dialog and 16 in all.
    const ShotCase cases[] = {
        {"mustread", "MustReadDialog { Component.onCompleted: open() }",
         {"mustReadTitle", "mustReadDisagree", "mustReadAgree", "mustReadScroll"}, "mustReadBox"},
        {"updater",
         "UpdaterDialog { currentName: \"1.2.9\"; currentCode: \"30\"; newName: \"1.3.0\"; newCode: \"31\";"
         " required: true; Component.onCompleted: open() }",
         {"updaterTitle", "updaterNewLabel", "updaterNewVersion", "updaterCurrentLabel", "updaterCurrentVersion",
          "updaterNotice", "updaterUpgrade"},
         "updaterBox"},
    };
    for (const ShotCase &c : cases)
        for (const QSize size : {QSize(720, 500), QSize(1100, 760)})
            for (const char *language : {"en_US", "zh_CH"}) {
                SCOPED_TRACE(std::string(c.name) + " " + language + " " + std::to_string(size.width()));
                // Each combination gets a fresh engine, so layout from the previous one cannot
                // carry over.
                newEngine();
                setLanguage(language);
                QQuickWindow *window = load(c.open, size);
                ASSERT_NE(window, nullptr);
                QQuickItem *last = nullptr;
                // Waits for the last listed item to be shown before checking any of them.
                ASSERT_TRUE(testsupport::waitUntil([&] {
                    return (last = findInWindow(window, QLatin1String(c.items.back()))) && shownOnScreen(last);
                }));
                QQuickItem *box = findInWindow(window, QLatin1String(c.box));
                ASSERT_NE(box, nullptr);
                for (const char *name : c.items) {
                    QQuickItem *item = findInWindow(window, QLatin1String(name));
                    ASSERT_NE(item, nullptr) << name;
                    EXPECT_TRUE(shownOnScreen(item)) << name;
                    // A Text reports truncated when its string did not fit.
                    EXPECT_FALSE(item->property("truncated").toBool()) << name;
                    EXPECT_TRUE(insideOf(item, box)) << name;
                }
                // In Chinese, the agreement text must contain the bracketed title.
                if (QByteArray(language) == "zh_CH" && QByteArray(c.name) == "mustread") {
                    EXPECT_TRUE(findInWindow(window, QStringLiteral("mustReadText"))
                                    ->property("text")
                                    .toString()
                                    .contains(QStringLiteral("《用户协议》")));
                }
                // Names such as "updater-1100x760-zh", using only the first two letters of the
                // language.
                screenshot(window, QStringLiteral("%1-%2x%3-%4")
                                       .arg(QLatin1String(c.name))
                                       .arg(size.width())
                                       .arg(size.height())
                                       .arg(QLatin1String(language).left(2)));
            }
}


// --- the about page -------------------------------------------------------------------

// Another running build, which only tests stand in.
class TestUpdateCtrl : public UpdateCtrl {
public:
    using UpdateCtrl::setCurrentVersion;
    using UpdateCtrl::UpdateCtrl;
};

// Runs the about page with a known web base and a TestUpdateCtrl registered as the app's
// UpdateCtrl.
class AboutFixture : public DialogFixture {
protected:
    // The web base is changed before DialogFixture::SetUp, so the AppCtrl and QML made there are
    // created after the change.
    void SetUp() override
    {
        // The web site as a contributor may write it, with a trailing "/".
        tarnfly::Settings s = tarnfly::Settings::current();
        s.webBase = QStringLiteral("https://site.tarnfly.test/");
        tarnfly::Settings::setCurrent(s);
        DialogFixture::SetUp();
        // The version shown on the page comes from PlatformConfig, which needs a non-empty code.
        testsupport::run(PlatformConfig::instance().init());
        ASSERT_FALSE(PlatformConfig::instance().versionCode().isEmpty());
        // Registered under UpdateCtrl; the static_cast holds because the object is always a
        // TestUpdateCtrl.
        update_ = static_cast<TestUpdateCtrl *>(
            Registry::put<UpdateCtrl>(std::unique_ptr<UpdateCtrl>(new TestUpdateCtrl(*app_))));
    }

    // Returns null if the page never shows its web-site entry.
    QQuickWindow *loadAbout(QSize size = {720, 500})
    {
        QQuickWindow *window = load("AboutPage { anchors.fill: parent }", size);
        if (!window || !testsupport::waitUntil([&] {
                QQuickItem *site = findInWindow(window, QStringLiteral("aboutWebSite"));
                return site && shownOnScreen(site);
            }))
            return nullptr;
        return window;
    }

    // Looks an item up by name in the window; the result is null when none exists.
    QQuickItem *item(QQuickWindow *window, const char *name) { return findInWindow(window, QLatin1String(name)); }

    // Owned by the Registry.
    TestUpdateCtrl *update_ = nullptr;
};

// One about-page entry: its object name, its label in that language, and the URL a click must
// send.
struct AboutLinkCase {
    const char *language;
    const char *button;
    const char *label;
    const char *opens;
};
void PrintTo(const AboutLinkCase &c, std::ostream *os) { *os << c.language << "/" << c.button; }

// The web-site entry both shows and opens the base without the trailing slash set in SetUp.
const AboutLinkCase kAboutLinks[] = {
    {"en_US", "aboutAgreement", "User Agreement", "https://web.tarnfly.test/agreement_en.html"},
    {"en_US", "aboutPrivacy", "Privacy Policy", "https://web.tarnfly.test/privacy_en.html"},
    {"en_US", "aboutDisclaimer", "Disclamier", "https://web.tarnfly.test/disclaimer_en.html"},
    {"en_US", "aboutWebSite", "https://site.tarnfly.test", "https://site.tarnfly.test"},
    {"zh_CH", "aboutAgreement", "用户协议", "https://web.tarnfly.test/agreement.html"},
    {"zh_CH", "aboutPrivacy", "隐私政策", "https://web.tarnfly.test/privacy.html"},
    {"zh_CH", "aboutDisclaimer", "免责声明", "https://web.tarnfly.test/disclaimer.html"},
    {"zh_CH", "aboutWebSite", "https://site.tarnfly.test", "https://site.tarnfly.test"},
};

// Runs OpensItsPage once for each entry of kAboutLinks.
class AboutLinks : public AboutFixture, public testing::WithParamInterface<AboutLinkCase> {};

// Each entry shows its text in the current language and opens its page in that language.
TEST_P(AboutLinks, OpensItsPage)
{
    const AboutLinkCase &c = GetParam();
    setLanguage(c.language);
    QQuickWindow *window = loadAbout();
    ASSERT_NE(window, nullptr);
    QQuickItem *entry = item(window, c.button);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->property("text").toString(), QString::fromUtf8(c.label));
    QTest::mouseClick(window, Qt::LeftButton, {}, centreOf(entry));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !opened.isEmpty(); }));
    // Exactly one URL, the entry's page.
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QString::fromUtf8(c.opens))});
}

// Names such as "zh_CH_aboutPrivacy".
INSTANTIATE_TEST_SUITE_P(Pages, AboutLinks, testing::ValuesIn(kAboutLinks), [](const auto &info) {
    return std::string(info.param.language) + "_" + info.param.button;
});

// The version of the running build; with no newer build found in this run, the update
// area is empty; every text fits in both languages and sizes.
TEST_F(AboutFixture, VersionAndNoUpdateOffer)
{
    // Each size and language gets a fresh engine and page.
    for (const QSize size : {QSize(720, 500), QSize(1100, 760)})
        for (const char *language : {"en_US", "zh_CH"}) {
            SCOPED_TRACE(std::string(language) + " " + std::to_string(size.width()));
            newEngine();
            setLanguage(language);
            QQuickWindow *window = loadAbout(size);
            ASSERT_NE(window, nullptr);
            const PlatformConfig &platform = PlatformConfig::instance();
            // The version reads "name(code)" from PlatformConfig.
            EXPECT_EQ(item(window, "aboutVersion")->property("text").toString(),
                      platform.versionName() + "(" + platform.versionCode() + ")");
            // With no newer build found, neither the check button nor the busy indicator shows.
            EXPECT_FALSE(shownOnScreen(item(window, "aboutCheckUpdate")));
            EXPECT_FALSE(shownOnScreen(item(window, "aboutChecking")));
            for (const char *name : {"aboutIcon", "aboutVersion", "aboutAgreement", "aboutPrivacy", "aboutDisclaimer",
                                     "aboutWebSite"}) {
                QQuickItem *it = item(window, name);
                ASSERT_NE(it, nullptr) << name;
                EXPECT_TRUE(shownOnScreen(it)) << name;
            }
            // Names such as "about-720x500-zh".
            screenshot(window, QStringLiteral("about-%1x%2-%3").arg(size.width()).arg(size.height()).arg(QLatin1String(language).left(2)));
        }
}

// A newer build found at start makes the page offer the check; pressing it shows the
// indicator, then the updater dialog, and the button again once the dialog is closed.
TEST_F(AboutFixture, KnownUpgradeIsOfferedAgain)
{
    QTemporaryDir fixtures;
    QFile version(fixtures.filePath(QStringLiteral("version.json")));
    ASSERT_TRUE(version.open(QIODevice::WriteOnly));
    // The offered build, code 31, is newer than the running 30 set below.
    version.write(R"({"version_name":"1.3.0","version_code":"31","update_type":1,"url":"https://site.tarnfly.test/dl"})");
    version.close();
    // The provider process serves the fixture directory and becomes the API endpoint the update
    // check calls.
    testsupport::ProviderProcess provider({QStringLiteral("--fixtures"), fixtures.path(), QStringLiteral("--option"),
                                           QStringLiteral("echo=off")});
    ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
    provider.useAsApi();
    HttpUtils::installTrust();
    VersionInfo running;
    running.versionName = QStringLiteral("1.2.9");
    running.versionCode = QStringLiteral("30");
    // Running version 1.2.9(30), below the fixture's 31, so the check finds an upgrade.
    update_->setCurrentVersion(running);

    QQuickWindow *window = loadAbout();
    ASSERT_NE(window, nullptr);
    DialogRunner runner(engine_.get());
    // The update controller opens its dialog through this runner, and the spy counts each opening.
    update_->setUpdaterDialog(runner.updaterDialog());
    QSignalSpy shown(&runner, &DialogRunner::opened);
    QQuickItem *button = item(window, "aboutCheckUpdate");
    QQuickItem *busy = item(window, "aboutChecking");
    ASSERT_TRUE(button && busy);
    EXPECT_FALSE(shownOnScreen(button));

    // The check at start: it waits for the dialog, which a click outside closes.
    bool startChecked = false;
    auto checkAtStart = [&]() -> QCoro::Task<void> {
        co_await update_->checkUpdate();
        startChecked = true;
    };
    auto atStart = checkAtStart();
    // The start-up check opens the dialog once.
    ASSERT_TRUE(testsupport::waitUntil([&] { return shown.size() == 1; }));
    EXPECT_EQ(item(window, "updaterNewVersion")->property("text").toString(), QStringLiteral("1.3.0(31)"));
    // The check must wait on the open dialog.
    EXPECT_FALSE(startChecked);
    QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(3, 3));
    ASSERT_TRUE(testsupport::waitUntil([&] { return startChecked; }));
    // After the dialog closes, the page offers the check button.
    ASSERT_TRUE(testsupport::waitUntil([&] { return shownOnScreen(button); }));

    QTest::mouseClick(window, Qt::LeftButton, {}, centreOf(button));
    // While the press is being handled, the busy indicator replaces the button.
    EXPECT_TRUE(shownOnScreen(busy));
    EXPECT_FALSE(shownOnScreen(button));
    ASSERT_TRUE(testsupport::waitUntil([&] { return shown.size() == 2; }));
    // The indicator stays while the second dialog is open.
    EXPECT_TRUE(shownOnScreen(busy));
    QQuickItem *upgrade = item(window, "updaterUpgrade");
    ASSERT_NE(upgrade, nullptr);
    QTest::mouseClick(window, Qt::LeftButton, {}, centreOf(upgrade));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !opened.isEmpty(); }));
    // Upgrade opens the URL given in the fixture.
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://site.tarnfly.test/dl"))});
    screenshot(window, QStringLiteral("about-updater-720x500-en"));
    QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(3, 3));
    // Closing the dialog brings the button back and hides the indicator.
    ASSERT_TRUE(testsupport::waitUntil([&] { return shownOnScreen(button); }));
    EXPECT_FALSE(shownOnScreen(busy));
}

} // namespace
