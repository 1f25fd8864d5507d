// The link page's parts without the rest of the window: the traffic panel's texts as a
// table, the node picture, the connection button's symbol by status and the traffic
// panel built from typed samples, in both languages.

#include "config/LocaleString.h"
#include "ui/link/LinkValues.h"

#include <tarnfly/LinkState.h>

#include "QmlWindowFixture.h"
#include "QuickFind.h"
#include "TestSupport.h"

#include <QDateTime>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Checks the link page's text helpers and two of its QML parts against fixed tables of inputs and
// expected texts. The Elapsed, TrafficText and Mode tests call TrafficText directly, installing a
// LocaleString translator and switching it between en_US and zh_CN wherever wording is checked.
// NodeLinkValue is tested for its picture choice and its chosen flag. The LinkParts fixture loads
// LinkButton or TrafficStatChart into a window, sets their properties as the page would, then
// reads texts and visibility back by object name. kHour is one hour in milliseconds and builds the
// elapsed times.
constexpr qint64 kHour = 3600000;

// One elapsed-time case: milliseconds in, expected H:MM:SS text out.
struct ElapsedRow {
    qint64 ms;
    const char *text;
};

class Elapsed : public testing::TestWithParam<ElapsedRow> {};

TEST_P(Elapsed, HoursMinutesSeconds)
{
    EXPECT_EQ(TrafficText::elapsed(GetParam().ms), QString::fromLatin1(GetParam().text));
}

// The rows sit on each unit's boundaries: 999 ms still reads 00:00:00, 59999 ms reads 00:00:59 and
// 60000 ms rolls over to 00:01:00; in 1234*kHour+61000 the 61 seconds carry into 01:01.
INSTANTIATE_TEST_SUITE_P(Rows, Elapsed,
                         testing::Values(ElapsedRow{0, "00:00:00"}, ElapsedRow{999, "00:00:00"},
                                         ElapsedRow{59999, "00:00:59"}, ElapsedRow{60000, "00:01:00"},
                                         ElapsedRow{kHour - 1, "00:59:59"}, ElapsedRow{kHour, "01:00:00"},
                                         // Hours keep every digit past two.
                                         ElapsedRow{100 * kHour + 5000, "100:00:05"},
                                         ElapsedRow{1234 * kHour + 61000, "1234:01:01"},
                                         // A start ahead of this clock never reads as a negative time.
                                         ElapsedRow{-5000, "00:00:00"}, ElapsedRow{-kHour, "00:00:00"}));

// Builds a Statdata from begin time, sent and received totals, and tx and rx rates, so each table
// row takes one call.
Statdata sample(qint64 begin, qint64 sent, qint64 recv, qint64 tx, qint64 rx)
{
    Statdata s;
    s.beginTime = begin;
    s.tSentData = sent;
    s.tRecvData = recv;
    s.tx = tx;
    s.rx = rx;
    return s;
}

TEST(TrafficText, ConnectionTimeAndFiguresOfTheLastSample)
{
    // A fixed clock keeps the expected time exact: begin is set 100 hours and 5 seconds before it,
    // so the result is 100:00:05.
    const qint64 now = 1'700'000'000'000;
    // No sample: zero time and "0 B" everywhere, whatever the clock says.
    EXPECT_EQ(TrafficText::connectionTime(StatdataValue(), now), "00:00:00");
    EXPECT_EQ(TrafficText::figures(StatdataValue()), (QStringList{"0 B", "0 B", "0 B", "0 B"}));

    // Received is 5347738 bytes, which divided by 1048576 is about 5.10, shown as 5.1 MB; 1536
    // sent is 1.5 KB. The per-second figures come from rx 2048 and tx 100, not from the totals.
    const StatdataValue last(sample(now - 100 * kHour - 5000, 1536, 5 * 1048576 + 104858, 100, 2048));
    EXPECT_EQ(TrafficText::connectionTime(last, now), "100:00:05");
    // Received, Sent, Received/sec, Sent/sec: totals and the tunnel's own rates, one decimal.
    EXPECT_EQ(TrafficText::figures(last), (QStringList{"5.1 MB", "1.5 KB", "2.0 KB", "100.0 B"}));
}

// One mode case: the mode number, a node name, the English and Chinese mode names and the expected
// remote-server text.
struct ModeRow {
    int mode;
    const char *nodeName;
    const char *en, *zh, *remote;
};

class Mode : public testing::TestWithParam<ModeRow> {
protected:
    // The translator is installed for each test and removed afterwards, so its locale does not
    // carry over into other tests.
    void SetUp() override { QCoreApplication::installTranslator(&translator); }
    void TearDown() override { QCoreApplication::removeTranslator(&translator); }
    LocaleString translator{QStringLiteral("https://web.tarnfly.test"), nullptr};
};

TEST_P(Mode, NameAndRemoteServer)
{
    const ModeRow &row = GetParam();
    translator.setLocaleName(QStringLiteral("en_US"));
    EXPECT_EQ(TrafficText::modeName(row.mode), QString::fromUtf8(row.en));
    // The remote-server text is the node name followed by G for mode 1 or S otherwise. The row has
    // one expected value for it, so it is checked under en_US only.
    EXPECT_EQ(TrafficText::remoteServer(QString::fromUtf8(row.nodeName), row.mode), QString::fromUtf8(row.remote));
    translator.setLocaleName(QStringLiteral("zh_CN"));
    EXPECT_EQ(TrafficText::modeName(row.mode), QString::fromUtf8(row.zh));
}

INSTANTIATE_TEST_SUITE_P(Rows, Mode,
                         testing::Values(ModeRow{1, "Hong Kong", "Global Mode", "全局模式", "Hong KongG"},
                                         ModeRow{0, "Hong Kong", "Smart Mode", "智能模式", "Hong KongS"},
                                         // Only 1 is global.
                                         ModeRow{2, "Tokyo 1", "Smart Mode", "智能模式", "Tokyo 1S"},
                                         ModeRow{-1, "Tokyo 1", "Smart Mode", "智能模式", "Tokyo 1S"},
                                         // A node without a name: the letter alone.
                                         ModeRow{1, "", "Global Mode", "全局模式", "G"},
                                         ModeRow{0, "", "Smart Mode", "智能模式", "S"}));

TEST(TrafficText, LabelsAreTranslatedKeysWithAColon)
{
    LocaleString translator{QStringLiteral("https://web.tarnfly.test"), nullptr};
    QCoreApplication::installTranslator(&translator);
    // Each key comes back translated with a colon appended; the Chinese rows also end in an ASCII
    // colon.
    const struct {
        const char *key, *en, *zh;
    } rows[] = {{"Local Network", "Local Network:", "本地联网设备:"}, {"Remote Server", "Remote Server:", "远程服务:"},
                {"Received", "Received:", "已接收:"},                {"Sent", "Sent:", "已发送:"},
                {"Received/sec", "Received/sec:", "每秒接收:"},      {"Sent/sec", "Sent/sec:", "每秒发送:"}};
    // The locale is switched inside the loop, so each key is checked in both languages before the
    // next one.
    for (const auto &row : rows) {
        translator.setLocaleName(QStringLiteral("en_US"));
        EXPECT_EQ(TrafficText::label(QString::fromUtf8(row.key)), QString::fromUtf8(row.en));
        translator.setLocaleName(QStringLiteral("zh_CN"));
        EXPECT_EQ(TrafficText::label(QString::fromUtf8(row.key)), QString::fromUtf8(row.zh));
    }
    // Removed by hand because this test has no fixture; a failing EXPECT does not abort the loop,
    // so this line is still reached.
    QCoreApplication::removeTranslator(&translator);
}

TEST(NodeLinkValue, PictureOfTheIconOrTheNeutralNode)
{
    const QString base = QStringLiteral("qrc:/Tarnfly/assets/images/");
    const struct {
        std::optional<QString> icon;
        const char *file;
    } rows[] = {{QStringLiteral("hk"), "hk.svg"},      {QStringLiteral("jp"), "jp.svg"},
                {std::nullopt, "node.svg"},             {QStringLiteral(""), "node.svg"},
                {QStringLiteral("zz"), "node.svg"},     // a code the app has no picture for
                {QStringLiteral("../hk"), "node.svg"},  // never a path
                {QStringLiteral("hk.svg"), "node.svg"}};
    for (const auto &row : rows)
        EXPECT_EQ(NodeLinkValue::pictureFor(row.icon), base + QLatin1String(row.file))
            << row.icon.value_or(QStringLiteral("<none>")).toStdString();

    // A NodeLink with only its id set counts as chosen and its name reads back empty, while a
    // default NodeLinkValue is not chosen.
    NodeLink unnamed;
    unnamed.nodeId = QStringLiteral("7");
    const NodeLinkValue value(unnamed);
    EXPECT_TRUE(value.chosen());
    EXPECT_EQ(value.nodeName(), "");
    EXPECT_FALSE(NodeLinkValue().chosen());
}

// The screen parts in a window of the design size, as the page holds them.
class LinkParts : public testsupport::QmlWindowFixture {};

// Null counts as hidden, so a symbol missing from the window reads as not shown; an item that is
// visible but fully transparent is hidden too.
bool shown(QQuickItem *item) { return item && item->isVisible() && item->opacity() > 0; }

TEST_F(LinkParts, ButtonSymbolFollowsTheStatus)
{
    // The snippet is loaded into the fixture's window, and a null window means it failed to load.
    QQuickWindow *window = load("LinkButton { anchors.centerIn: parent }");
    ASSERT_NE(window, nullptr);
    QQuickItem *button = testsupport::findInWindow(window, "linkButton");
    ASSERT_NE(button, nullptr);
    const struct {
        const char *status, *symbol, *item;
    } rows[] = {{"opened", "pause", "linkSymbolPause"}, {"opening", "busy", "linkSymbolBusy"},
                {"closing", "busy", "linkSymbolBusy"},  {"closed", "play", "linkSymbolPlay"},
                {"", "play", "linkSymbolPlay"},         {"error", "play", "linkSymbolPlay"},
                {"Opened", "play", "linkSymbolPlay"},   {"connecting", "play", "linkSymbolPlay"}};
    for (const auto &row : rows) {
        // The status text goes through Link::fromText and the button takes the enum as an int. The
        // rows show the match is case-sensitive, so Opened, connecting, error and the empty text
        // all land on the play symbol.
        button->setProperty("status", int(tarnfly::Link::fromText(QString::fromLatin1(row.status))));
        EXPECT_EQ(button->property("symbol").toString(), QLatin1String(row.symbol)) << row.status;
        // Exactly one of the three symbol items may be shown: the one named in the row.
        for (const char *symbol : {"linkSymbolPause", "linkSymbolBusy", "linkSymbolPlay"})
            EXPECT_EQ(shown(testsupport::findInWindow(window, symbol)), qstrcmp(symbol, row.item) == 0)
                << row.status << " " << symbol;
        // Busy only while a connect or disconnect runs: no animation in the still states.
        EXPECT_EQ(testsupport::findInWindow(window, "linkSymbolBusy")->property("running").toBool(),
                  qstrcmp(row.symbol, "busy") == 0)
            << row.status;
    }
}

QString textOf(QQuickWindow *window, const char *name)
{
    QQuickItem *item = testsupport::findInWindow(window, QString::fromLatin1(name));
    // A missing item yields a placeholder text that names it, so the comparison fails with a
    // readable message instead of dereferencing null.
    return item ? item->property("text").toString() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

TEST_F(LinkParts, TrafficPanelShowsTheLastSampleTheNodeAndTheMode)
{
    // 526 by 72 is the panel's design size; the objectName lets the test find the root item and
    // set properties on it.
    QQuickWindow *window = load("TrafficStatChart { objectName: \"chart\"; width: 526; height: 72 }");
    ASSERT_NE(window, nullptr);
    QQuickItem *chart = testsupport::findInWindow(window, "chart");
    ASSERT_NE(chart, nullptr);

    // Nothing yet: zeros and no time.
    EXPECT_EQ(textOf(window, "trafficElapsed"), "00:00:00");
    for (const char *name : {"trafficReceived", "trafficSent", "trafficReceivedRate", "trafficSentRate"})
        EXPECT_EQ(textOf(window, name), "0 B") << name;
    EXPECT_EQ(textOf(window, "trafficRemoteServer"), "S") << "no node: the letter alone";
    EXPECT_EQ(textOf(window, "trafficLocalIp"), "");
    EXPECT_EQ(textOf(window, "trafficReceivedLabel"), "Received:");
    EXPECT_TRUE(testsupport::saveScreenshot(window, QStringLiteral("link-traffic-empty-en")));

    // Setting the node, adapter, last sample and mode 1 moves the panel out of its empty state.
    // Mode 1 turns the remote server into Hong KongG and the mode text into Global Mode.
    NodeLink node;
    node.nodeId = QStringLiteral("102");
    node.nodeName = QStringLiteral("Hong Kong");
    NetworkAdapter adapter;
    adapter.name = QStringLiteral("eth0");
    adapter.ip = QStringLiteral("192.0.2.7");
    // Begin is 100 hours and 5 seconds before the real clock, so the elapsed row starts at
    // 100:00:05.
    const qint64 begin = QDateTime::currentMSecsSinceEpoch() - 100 * kHour - 5000;
    const StatdataValue last(sample(begin, 1536, 5 * 1048576 + 104858, 100, 2048));
    chart->setProperty("node", QVariant::fromValue(NodeLinkValue(node)));
    chart->setProperty("adapter", QVariant::fromValue(NetworkAdapterValue(adapter)));
    chart->setProperty("last", QVariant::fromValue(last));
    chart->setProperty("mode", 1);

    EXPECT_EQ(textOf(window, "trafficReceived"), "5.1 MB");
    EXPECT_EQ(textOf(window, "trafficSent"), "1.5 KB");
    EXPECT_EQ(textOf(window, "trafficReceivedRate"), "2.0 KB");
    EXPECT_EQ(textOf(window, "trafficSentRate"), "100.0 B");
    EXPECT_EQ(textOf(window, "trafficRemoteServer"), "Hong KongG");
    EXPECT_EQ(textOf(window, "trafficLocalIp"), "192.0.2.7");
    EXPECT_EQ(textOf(window, "trafficMode"), "Global Mode");
    // The time is read off the panel's own clock, so the row holds however long this took.
    const qint64 now = chart->property("now").toLongLong();
    EXPECT_EQ(textOf(window, "trafficElapsed"), TrafficText::elapsed(now - begin));
    // The prefix accepts 100:00:05 through 100:00:09, so up to about four seconds may pass between
    // setting begin and reading the panel.
    EXPECT_TRUE(textOf(window, "trafficElapsed").startsWith("100:00:0"));
    EXPECT_TRUE(testsupport::saveScreenshot(window, QStringLiteral("link-traffic-en")));

    // Only the language changes here; the panel's texts follow it without setting any property
    // again.
    setLanguage("zh_CN");
    EXPECT_EQ(textOf(window, "trafficMode"), QStringLiteral("全局模式"));
    EXPECT_EQ(textOf(window, "trafficReceivedLabel"), QStringLiteral("已接收:"));
    EXPECT_EQ(textOf(window, "trafficTimeLabel"), QStringLiteral("连接时间"));
    EXPECT_TRUE(testsupport::saveScreenshot(window, QStringLiteral("link-traffic-zh")));

    // No statistics port: the panel says so instead of showing zeros.
    chart->setProperty("statsUnavailable", true);
    EXPECT_TRUE(shown(testsupport::findInWindow(window, "trafficNoFigures")));
    EXPECT_FALSE(shown(testsupport::findInWindow(window, "trafficReceived")));
    EXPECT_EQ(textOf(window, "trafficElapsed"), "--:--:--") << "no start time to count from";
    EXPECT_EQ(textOf(window, "trafficNoFigures"), QStringLiteral("没有流量数据：统计端口已被占用"));
    EXPECT_TRUE(testsupport::saveScreenshot(window, QStringLiteral("link-traffic-unavailable-zh")));
}

} // namespace
