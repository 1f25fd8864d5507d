#include "LogCapture.h"
#include "TestSupport.h"

#include "api/vpn/UdpPing.h"

#include <QDir>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

using testsupport::run;
using testsupport::waitUntil;

namespace {

const QString kCategory = QStringLiteral("app.udpping");
constexpr qint64 kStart = 1765000000000; // a present-day time: 13 digits
// The echo wait of the probes in rows where the node never answers in full: their
// outcome does not depend on the length of the wait, so it is not waited out in full.
constexpr std::chrono::milliseconds kShortWait{150};

// A node's echo service that the test scripts: for each probe it receives (numbered
// from 0) the script decides what goes back, and when.
class EchoNode {
public:
    using Script = std::function<void(EchoNode &node, const QNetworkDatagram &probe, int index)>;

    EchoNode(const QString &address, Script script, quint16 port = 0) : script_(std::move(script))
    {
        ok_ = socket_.bind(QHostAddress(address), port);
        QObject::connect(&socket_, &QUdpSocket::readyRead, &socket_, [this] {
            while (socket_.hasPendingDatagrams()) {
                const QNetworkDatagram probe = socket_.receiveDatagram();
                probes.append(probe.data());
                script_(*this, probe, int(probes.size()) - 1);
            }
        });
    }

    bool ok() const { return ok_; }
    quint16 port() const { return socket_.localPort(); }
    void reply(const QNetworkDatagram &probe, const QByteArray &bytes)
    {
        socket_.writeDatagram(bytes, probe.senderAddress(), quint16(probe.senderPort()));
    }

    QList<QByteArray> probes;

private:
    QUdpSocket socket_;
    Script script_;
    bool ok_ = false;
};

// A clock the test moves: the echo node adds the round trip it wants measured just
// before it answers.
struct FakeClock {
    qint64 now = kStart;
    UdpPing::Clock clock() { return [this] { return now; }; }
};

// Echoes every probe unchanged after moving the clock on by `roundTrip`.
EchoNode::Script echoAfter(FakeClock &clock, qint64 roundTrip)
{
    return [&clock, roundTrip](EchoNode &node, const QNetworkDatagram &probe, int) {
        clock.now += roundTrip;
        node.reply(probe, probe.data());
    };
}

struct LatencyCase {
    qint64 roundTrip;
    int latency;  // what ping reports
    bool cached;  // whether a second ping is answered from the cache
};

class UdpPingLatency : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(UdpPingLatency, ReportsAThirdOfTheRoundTripAndCachesOnlyGoodValues)
{
    const LatencyCase &c = GetParam();
    LogCapture logs;
    FakeClock clock;
    EchoNode node(QStringLiteral("127.0.3.1"), echoAfter(clock, c.roundTrip));
    ASSERT_TRUE(node.ok());
    UdpPing ping(clock.clock(), node.port());

    EXPECT_EQ(run(ping.ping(QStringLiteral("127.0.3.1"))), c.latency);
    const qsizetype attempts = c.latency < 0 ? 2 : 1;
    ASSERT_EQ(node.probes.size(), attempts);
    EXPECT_EQ(node.probes[0], QByteArray::number(kStart)); // 13 ASCII digits of the send time
    const QString line = QStringLiteral("ping 127.0.3.1 %1ms").arg(c.roundTrip);
    EXPECT_EQ(logs.messages(kCategory, QtInfoMsg).filter(QStringLiteral("ping ")), QStringList(attempts, line));

    EXPECT_EQ(run(ping.ping(QStringLiteral("127.0.3.1"))), c.latency);
    EXPECT_EQ(node.probes.size(), c.cached ? attempts : 2 * attempts);
}

INSTANTIATE_TEST_SUITE_P(Table, UdpPingLatency,
                         ::testing::Values(LatencyCase{0, 0, true}, LatencyCase{1, 0, true}, LatencyCase{2, 0, true},
                                           LatencyCase{3, 1, true}, LatencyCase{297, 99, true},
                                           LatencyCase{299, 99, true}, LatencyCase{300, 100, false},
                                           LatencyCase{1000, 333, false}, LatencyCase{1001, -1, false},
                                           LatencyCase{-5, -1, false}));

struct CacheAgeCase {
    qint64 age;   // ms since the cached measurement
    bool probes;  // whether ping sends again
};

class UdpPingCacheAge : public ::testing::TestWithParam<CacheAgeCase> {};

TEST_P(UdpPingCacheAge, GoodValueIsReusedForLessThanTenMinutes)
{
    FakeClock clock;
    EchoNode node(QStringLiteral("127.0.3.2"), echoAfter(clock, 297));
    ASSERT_TRUE(node.ok());
    UdpPing ping(clock.clock(), node.port());
    ASSERT_EQ(run(ping.ping(QStringLiteral("127.0.3.2"))), 99);
    const qint64 measuredAt = clock.now;

    clock.now = measuredAt + GetParam().age;
    EXPECT_EQ(run(ping.ping(QStringLiteral("127.0.3.2"))), 99);
    EXPECT_EQ(node.probes.size(), GetParam().probes ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Table, UdpPingCacheAge,
                         ::testing::Values(CacheAgeCase{0, false}, CacheAgeCase{599999, false},
                                           CacheAgeCase{600000, true}, CacheAgeCase{3600000, true}));

TEST(UdpPing, CacheIsKeptPerHost)
{
    FakeClock clock;
    EchoNode a(QStringLiteral("127.0.3.3"), echoAfter(clock, 30));
    ASSERT_TRUE(a.ok());
    EchoNode b(QStringLiteral("127.0.3.7"), echoAfter(clock, 60), a.port());
    ASSERT_TRUE(b.ok());
    UdpPing ping(clock.clock(), a.port());
    EXPECT_EQ(run(ping.ping(QStringLiteral("127.0.3.3"))), 10);
    EXPECT_EQ(run(ping.ping(QStringLiteral("127.0.3.7"))), 20);
    EXPECT_EQ(run(ping.ping(QStringLiteral("127.0.3.3"))), 10);
    EXPECT_EQ(run(ping.ping(QStringLiteral("127.0.3.7"))), 20);
    EXPECT_EQ(a.probes.size(), 1);
    EXPECT_EQ(b.probes.size(), 1);
}

// Echoes that are not simply the probe sent straight back.
struct EchoCase {
    const char *name;
    EchoNode::Script (*script)(FakeClock &clock);
    int latency;            // what ping reports
    int probes;             // how many probes the node saw
    int closeLines;         // "Future.1500ms.close.udp" lines before ping returns (at least)
    int errorLines;         // "udp ping error" lines
    bool neverAnswers = false; // no attempt gets a full echo: the wait is shortened
};

class UdpPingEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(UdpPingEcho, HandlesTheEcho)
{
    const EchoCase &c = GetParam();
    LogCapture logs;
    FakeClock clock;
    EchoNode node(QStringLiteral("127.0.3.4"), c.script(clock));
    ASSERT_TRUE(node.ok());
    UdpPing ping(clock.clock(), node.port());
    if (c.neverAnswers)
        ping.setEchoWait(kShortWait);
    EXPECT_EQ(run(ping.ping(QStringLiteral("127.0.3.4"))), c.latency);
    EXPECT_EQ(node.probes.size(), c.probes);
    EXPECT_GE(logs.count(kCategory, QStringLiteral("Future.1500ms.close.udp")), c.closeLines);
    EXPECT_EQ(logs.count(kCategory, QStringLiteral("udp ping error")), c.errorLines);
    EXPECT_EQ(logs.messages(kCategory, QtCriticalMsg), QStringList(c.errorLines, QStringLiteral("udp ping error")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UdpPingEcho,
    ::testing::Values(
        // 6 bytes, then the other 7: joined before parsing.
        EchoCase{"split_six_then_seven",
                 [](FakeClock &clock) -> EchoNode::Script {
                     return [&clock](EchoNode &node, const QNetworkDatagram &probe, int) {
                         clock.now += 60;
                         node.reply(probe, probe.data().left(6));
                         node.reply(probe, probe.data().mid(6));
                     };
                 },
                 20, 1, 0, 0},
        // Only 6 bytes, then silence: each attempt ends when the timer closes the socket.
        EchoCase{"short_then_silence",
                 [](FakeClock &) -> EchoNode::Script {
                     return [](EchoNode &node, const QNetworkDatagram &probe, int) {
                         node.reply(probe, probe.data().left(6));
                     };
                 },
                 -1, 2, 2, 0, true},
        EchoCase{"silent",
                 [](FakeClock &) -> EchoNode::Script { return [](EchoNode &, const QNetworkDatagram &, int) {}; },
                 -1, 2, 2, 0, true},
        // As long as the probe, but not digits.
        EchoCase{"not_digits",
                 [](FakeClock &) -> EchoNode::Script {
                     return [](EchoNode &node, const QNetworkDatagram &probe, int) {
                         node.reply(probe, QByteArray("abcdefghijklm"));
                     };
                 },
                 -1, 2, 0, 2},
        EchoCase{"not_utf8",
                 [](FakeClock &) -> EchoNode::Script {
                     return [](EchoNode &node, const QNetworkDatagram &probe, int) {
                         node.reply(probe, QByteArray(13, '\xff'));
                     };
                 },
                 -1, 2, 0, 2},
        // The first echo comes after the socket has been closed; the second attempt is
        // answered at once.
        EchoCase{"late_then_prompt",
                 [](FakeClock &clock) -> EchoNode::Script {
                     return [&clock](EchoNode &node, const QNetworkDatagram &probe, int index) {
                         if (index == 0) {
                             QTimer::singleShot(UdpPing::kEchoWaitMs + 300, [&node, probe] {
                                 node.reply(probe, probe.data());
                             });
                             return;
                         }
                         clock.now += 90;
                         node.reply(probe, probe.data());
                     };
                 },
                 30, 2, 1, 0},
        // A longer echo is fine: parsed whole.
        EchoCase{"long_echo_with_own_digits",
                 [](FakeClock &clock) -> EchoNode::Script {
                     return [&clock](EchoNode &node, const QNetworkDatagram &probe, int) {
                         clock.now += 9;
                         node.reply(probe, probe.data() + "0");
                     };
                 },
                 -1, 2, 0, 0}),
    [](const ::testing::TestParamInfo<EchoCase> &info) { return std::string(info.param.name); });

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
}

TEST(UdpPing, SocketIsClosedAsSoonAsTheEchoIsComplete)
{
    LogCapture logs;
    FakeClock clock;
    EchoNode node(QStringLiteral("127.0.3.5"), echoAfter(clock, 12));
    ASSERT_TRUE(node.ok());
    UdpPing ping(clock.clock(), node.port());
    // Sockets of earlier tests' probes may still be waiting for their timers.
    ASSERT_TRUE(waitUntil([&] {
        const int before = openDescriptors();
        QCoreApplication::processEvents();
        return openDescriptors() == before;
    }));
    const int before = openDescriptors();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(run(ping._pingUdp(QStringLiteral("127.0.3.5"))), 12);
    EXPECT_EQ(openDescriptors(), before) << "no probe socket outlives its echo";
    EXPECT_EQ(logs.count(kCategory, QStringLiteral("Future.1500ms.close.udp")), 0);
    EXPECT_GE(logs.count(kCategory, QStringLiteral("readyRead")), 20);
}

// Only the node's own address and echo port can answer: a datagram from anyone else
// to the probe's port, even with the right digits, is never read.
TEST(UdpPing, AnswerFromAnotherSocketIsIgnored)
{
    QUdpSocket impostor;
    ASSERT_TRUE(impostor.bind(QHostAddress(QStringLiteral("127.0.3.9")), 0));
    FakeClock clock;
    // The node itself stays silent; the impostor answers every probe at once, from
    // another address and from another port of the node's own address.
    QUdpSocket samePlace;
    EchoNode node(QStringLiteral("127.0.3.8"), [&](EchoNode &, const QNetworkDatagram &probe, int) {
        clock.now += 30;
        impostor.writeDatagram(probe.data(), probe.senderAddress(), quint16(probe.senderPort()));
        samePlace.writeDatagram(probe.data(), probe.senderAddress(), quint16(probe.senderPort()));
    });
    ASSERT_TRUE(node.ok());
    ASSERT_TRUE(samePlace.bind(QHostAddress(QStringLiteral("127.0.3.8")), 0));
    UdpPing ping(clock.clock(), node.port());
    ping.setEchoWait(kShortWait);
    EXPECT_EQ(run(ping.ping(QStringLiteral("127.0.3.8"))), -1);
    EXPECT_EQ(node.probes.size(), 2);
}

// What a node or the node list says is logged as one line of escaped text, never raw:
// a line break in it cannot start a line of its own in the log.
TEST(UdpPing, OutsideTextIsLoggedEscaped)
{
    LogCapture logs;
    FakeClock clock;
    EchoNode node(QStringLiteral("127.0.3.10"), [](EchoNode &node, const QNetworkDatagram &probe, int) {
        node.reply(probe, QByteArray("12\n INFO fake"));
    });
    ASSERT_TRUE(node.ok());
    UdpPing ping(clock.clock(), node.port());
    EXPECT_EQ(run(ping.ping(QStringLiteral("127.0.3.10"))), -1);
    EXPECT_EQ(run(ping.ping(QStringLiteral("127.0.3.11\nERROR forged\\"))), -1);

    QStringList all;
    for (const LogCapture::Line &line : logs.lines())
        all << line.message;
    for (const QString &line : all) {
        EXPECT_FALSE(line.contains(QLatin1Char('\n'))) << line.toStdString();
        EXPECT_FALSE(line.contains(QLatin1Char('\r'))) << line.toStdString();
    }
    const QStringList console = logs.messages(QStringLiteral("console.udpping"));
    EXPECT_TRUE(console.contains(QStringLiteral("echo is not a decimal number: 12\\n INFO fake")))
        << console.join(" | ").toStdString();
    EXPECT_TRUE(console.contains(QStringLiteral("not a numeric address: 127.0.3.11\\nERROR forged\\\\")))
        << console.join(" | ").toStdString();
    EXPECT_TRUE(logs.messages(kCategory, QtInfoMsg).contains(QStringLiteral("ping 127.0.3.11\\nERROR forged\\\\ -1ms")));
}

TEST(UdpPing, HostThatIsNotANumericAddressIsReportedAsTimedOut)
{
    LogCapture logs;
    UdpPing ping({}, 9); // nothing is ever sent: the text is never looked up
    const QStringList hosts = {QStringLiteral("node1.example.invalid"), QString(), QStringLiteral("127.0.3"),
                               QStringLiteral("127.000.3.1"), QStringLiteral("0x7f.0.3.1"), QStringLiteral("::1 ")};
    for (const QString &host : hosts)
        EXPECT_EQ(run(ping.ping(host)), -1) << host.toStdString();
    // Two attempts each, both refused before anything is sent.
    EXPECT_EQ(logs.count(kCategory, QStringLiteral("udp ping error")), 2 * hosts.size());
}

TEST(UdpPing, RealClockAndIpv6)
{
    // With the wall clock an immediate loopback echo measures 0 or a few ms.
    EchoNode v4(QStringLiteral("127.0.3.6"), [](EchoNode &node, const QNetworkDatagram &probe, int) {
        node.reply(probe, probe.data());
    });
    ASSERT_TRUE(v4.ok());
    const int latency = run(UdpPing({}, v4.port()).ping(QStringLiteral("127.0.3.6")));
    EXPECT_GE(latency, 0);

    EchoNode v6(QStringLiteral("::1"), [](EchoNode &node, const QNetworkDatagram &probe, int) {
        node.reply(probe, probe.data());
    });
    if (!v6.ok())
        GTEST_SKIP() << "no IPv6 loopback here";
    const int latency6 = run(UdpPing({}, v6.port()).ping(QStringLiteral("::1")));
    EXPECT_GE(latency6, 0);
}

TEST(UdpPing, AbandonedPingEndsAtOnceWithoutASecondAttempt)
{
    EchoNode node(QStringLiteral("127.0.3.12"), [](EchoNode &, const QNetworkDatagram &, int) {});
    ASSERT_TRUE(node.ok());
    UdpPing ping({}, node.port());
    std::optional<int> result;
    // Named: the coroutine refers to the lambda's captures for as long as it runs.
    const auto waitForPing = [&]() -> QCoro::Task<void> { result = co_await ping.ping(QStringLiteral("127.0.3.12")); };
    auto waiting = waitForPing();
    ASSERT_TRUE(waitUntil([&] { return node.probes.size() == 1; }));
    EXPECT_FALSE(result.has_value());
    ping.abandonAll();
    EXPECT_EQ(result, -1) << "ended at once, not after the wait";
    QCoreApplication::processEvents();
    EXPECT_EQ(node.probes.size(), 1);
}

TEST(UdpPing, SharedInstanceIsOne)
{
    EXPECT_NE(UdpPing::instance(), nullptr);
    EXPECT_EQ(UdpPing::instance(), UdpPing::instance());
}

} // namespace
