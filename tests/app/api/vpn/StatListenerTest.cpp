#include "LogCapture.h"
#include "TestSupport.h"

#include "api/vpn/StatListener.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using testsupport::waitUntil;

namespace {

// Loopback addresses of this test block.
const QHostAddress kListenAddress(QStringLiteral("127.0.3.1"));
const QHostAddress kSenderAddress(QStringLiteral("127.0.3.2"));
const QString kCategory = QStringLiteral("app.statlistener");

QByteArray sample(qint64 tx)
{
    return QByteArray(R"({"begin_time":1765000000000,"t_sent_data":10,"t_recv_data":20,"tx":)")
        + QByteArray::number(tx) + R"(,"rx":7})";
}

class StatListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener = std::make_unique<StatListener>([this](const Statdata &s) {
            // How long the log was when the sample was handed over: the "Datagram from"
            // line must come after the callback, never before. (Only its length: reading
            // the whole log per sample would make a flood quadratic in the test itself.)
            linesAtCallback.append(logs.size());
            received.append(s);
        });
        ASSERT_TRUE(listener->listen(kListenAddress, 0));
        port = listener->localPort();
        ASSERT_TRUE(sender.bind(kSenderAddress, 0));
    }

    void send(const QByteArray &datagram)
    {
        ASSERT_EQ(sender.writeDatagram(datagram, kListenAddress, port), datagram.size());
    }

    LogCapture logs;
    std::unique_ptr<StatListener> listener;
    quint16 port = 0;
    QUdpSocket sender;
    QList<Statdata> received;
    QList<qsizetype> linesAtCallback;
};

TEST_F(StatListenerTest, LogsReadinessWithItsOwnAddress)
{
    const QStringList lines = logs.messages(kCategory, QtDebugMsg);
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("Datagram socket ready to receive"));
    EXPECT_EQ(lines[1], QStringLiteral("127.0.3.1:%1").arg(port));
}

TEST_F(StatListenerTest, DeliversSampleThenLogsSender)
{
    send("  " + sample(5) + "\n");
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0].tx, 5);
    EXPECT_EQ(received[0].beginTime, 1765000000000);
    ASSERT_EQ(linesAtCallback.size(), 1);
    for (const LogCapture::Line &l : logs.lines().mid(0, linesAtCallback[0]))
        EXPECT_FALSE(l.message.startsWith(QLatin1String("Datagram from"))) << l.message.toStdString();
    ASSERT_TRUE(waitUntil([&] { return logs.messages(kCategory).filter("Datagram from").size() == 1; }));
    EXPECT_EQ(logs.messages(kCategory, QtDebugMsg).filter("Datagram from"),
              QStringList{QStringLiteral("Datagram from 127.0.3.2:%1").arg(sender.localPort())});
}

TEST_F(StatListenerTest, OnceTheTunnelNamesItsPortOtherSendersAreDropped)
{
    // Before a tunnel names its port, figures are taken as they come; afterwards only
    // from that port, though another program writes the very same format; and as they
    // come again once the tunnel is gone.
    QUdpSocket tunnel;
    ASSERT_TRUE(tunnel.bind(kSenderAddress, 0));
    send(sample(1));
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    listener->setExpectedSender(tunnel.localPort());
    send(sample(2)); // another program on this machine
    ASSERT_EQ(tunnel.writeDatagram(sample(3), kListenAddress, port), sample(3).size());
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received[1].tx, 3);
    ASSERT_TRUE(waitUntil([&] { return listener->dropped() == 1; }));
    EXPECT_EQ(logs.messages(kCategory, QtCriticalMsg).filter("not from the tunnel's statistics port").size(), 1);
    listener->setExpectedSender(std::nullopt);
    send(sample(4));
    ASSERT_TRUE(waitUntil([&] { return received.size() == 3; }));
    EXPECT_EQ(received[2].tx, 4);
}

// A bad datagram is dropped without a callback or a "Datagram from" line, and the
// next good one still arrives.
class BadDatagram : public StatListenerTest, public ::testing::WithParamInterface<QByteArray> {};

TEST_P(BadDatagram, IsDroppedAndTheNextOneStillArrives)
{
    send(GetParam());
    send(sample(9));
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0].tx, 9);
    EXPECT_EQ(listener->dropped(), 1);
    EXPECT_EQ(listener->accepted(), 1);
    EXPECT_EQ(logs.messages(kCategory).filter("Datagram from").size(), 1);
    EXPECT_EQ(logs.messages(kCategory, QtCriticalMsg).filter("Datagram dropped").size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadDatagram,
    ::testing::Values(QByteArray(R"({"begin_time":1,"t_sent_data":2,"t_recv_data":3,"tx":1.5,"rx":4})"),
                      QByteArray(R"({"begin_time":1,"t_sent_data":2,"t_recv_data":3,"tx":-1,"rx":4})"),
                      QByteArray(R"({"begin_time":1,"t_sent_data":2,"t_recv_data":3,"rx":4})"),
                      QByteArray("not json at all"),
                      QByteArray(R"({"begin_time":1,"t_sent_data":2,"t_recv_data":3,"tx":1)" "\xB5" R"(,"rx":4})"),
                      QByteArray(),
                      QByteArray(2000, '\xff')));

TEST_F(StatListenerTest, BurstQueuedBeforeTheLoopRunsArrivesWholeAndInOrder)
{
    // All of these wait in the kernel before the listener gets a single event.
    constexpr int kBurst = 100;
    for (int i = 0; i < kBurst; ++i)
        send(sample(i));
    ASSERT_TRUE(waitUntil([&] { return received.size() == kBurst; }));
    for (int i = 0; i < kBurst; ++i)
        EXPECT_EQ(received[i].tx, i);
}

TEST_F(StatListenerTest, AFloodIsReadInBoundedBatchesWithTheLoopTurningBetween)
{
    // A timer that fires on every turn of the loop: the samples handed over between
    // two of its ticks are what one turn read.
    int ticks = 0;
    QTimer everyTurn;
    everyTurn.setInterval(0);
    QObject::connect(&everyTurn, &QTimer::timeout, [&] { ++ticks; });
    QList<int> tickOfSample;
    listener = std::make_unique<StatListener>([&](const Statdata &s) {
        received.append(s);
        tickOfSample.append(ticks);
    });
    ASSERT_TRUE(listener->listen(kListenAddress, 0));
    port = listener->localPort();

    // All of them wait in the kernel before the listener gets a single event.
    constexpr int kFlood = 6 * StatListener::kDatagramsPerTurn;
    for (int i = 0; i < kFlood; ++i)
        send(sample(i));
    everyTurn.start();
    ASSERT_TRUE(waitUntil([&] { return received.size() == kFlood; }));
    everyTurn.stop();

    int mostInOneTurn = 0;
    for (qsizetype i = 0; i < tickOfSample.size();) {
        const qsizetype first = i;
        while (i < tickOfSample.size() && tickOfSample[i] == tickOfSample[first])
            ++i;
        mostInOneTurn = std::max(mostInOneTurn, int(i - first));
    }
    EXPECT_LE(mostInOneTurn, StatListener::kDatagramsPerTurn);
    EXPECT_GT(tickOfSample.last(), tickOfSample.first()) << "the timer fired while the flood was read";
    for (int i = 0; i < kFlood; ++i)
        EXPECT_EQ(received[i].tx, i) << "nothing lost or reordered by waiting";
}

TEST_F(StatListenerTest, DropsAreSummedUpNotLoggedOneByOne)
{
    listener->setDropReportInterval(std::chrono::milliseconds(50));
    const QByteArray bad(R"({"begin_time":1,"t_sent_data":2,"t_recv_data":3,"tx":-1,"rx":4})");
    constexpr int kBad = 150;
    for (int i = 0; i < kBad; ++i)
        send(bad);
    send(sample(1));
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    ASSERT_EQ(listener->dropped(), kBad);

    // Every drop is counted in the log, in a handful of lines: the first at once with its
    // reason, the rest in one line per interval.
    qint64 logged = 0;
    ASSERT_TRUE(waitUntil([&] {
        const QStringList lines = logs.messages(kCategory, QtCriticalMsg);
        logged = 0;
        for (const QString &line : lines) {
            if (line.startsWith(QStringLiteral("Datagram dropped:")))
                ++logged;
            else if (line.startsWith(QStringLiteral("Datagrams dropped: ")))
                logged += line.section(QLatin1Char(' '), 2, 2).toLongLong();
        }
        return logged == kBad;
    })) << logged;
    const QStringList lines = logs.messages(kCategory, QtCriticalMsg);
    EXPECT_LT(lines.size(), 20) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("negative"))) << lines.first().toStdString();
}

TEST_F(StatListenerTest, KeepsGoingThroughAFloodOfThousands)
{
    // A separate thread blasts good and bad datagrams as fast as the kernel takes them.
    // Some may be lost to a full buffer; what arrives must be whole, in order, never a
    // bad one, and the listener must still answer afterwards.
    constexpr int kFlood = 20000;
    std::atomic<bool> done{false};
    std::thread blaster([&, port = port] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.3.1", &to.sin_addr);
        const QByteArray bad(R"({"begin_time":1,"t_sent_data":2,"t_recv_data":3,"tx":1.5,"rx":4})");
        for (int i = 0; i < kFlood; ++i) {
            const QByteArray d = (i % 10 == 9) ? bad : sample(i);
            ::sendto(fd, d.constData(), size_t(d.size()), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        }
        ::close(fd);
        done = true;
    });
    const bool blasted = waitUntil([&] { return done.load(); }, 60000);
    blaster.join();
    ASSERT_TRUE(blasted);

    // Resend a final sample now and then until it arrives: the buffer may still be full
    // when the first copy is sent.
    constexpr qint64 kLast = kFlood + 1;
    QElapsedTimer sinceResend;
    ASSERT_TRUE(waitUntil([&] {
        if (!received.isEmpty() && received.last().tx == kLast)
            return true;
        if (!sinceResend.isValid() || sinceResend.elapsed() > 50) {
            send(sample(kLast));
            sinceResend.restart();
        }
        return false;
    }, 20000));

    ASSERT_GE(received.size(), 2);
    for (qsizetype i = 1; i < received.size(); ++i) {
        if (received[i].tx == kLast)
            continue;
        EXPECT_LT(received[i - 1].tx, received[i].tx);
        EXPECT_NE(received[i].tx % 10, 9);
    }
    std::printf("flood: %lld of %d taken, %lld bad dropped\n", static_cast<long long>(listener->accepted()), kFlood,
                static_cast<long long>(listener->dropped()));
}

TEST_F(StatListenerTest, BindFailsWhenThePortIsTaken)
{
    StatListener second([](const Statdata &) {});
    EXPECT_FALSE(second.listen(kListenAddress, port));
    // In the category every build writes, naming the port.
    const QStringList console = logs.messages(QStringLiteral("console.statlistener"), QtCriticalMsg);
    ASSERT_EQ(console.filter("Datagram socket bind failed").size(), 1);
    EXPECT_TRUE(console.first().contains(QStringLiteral("127.0.3.1:%1").arg(port))) << console.first().toStdString();
    EXPECT_TRUE(second.errorText().contains(QString::number(port)));
    EXPECT_TRUE(listener->errorText().isEmpty());
    // The first listener is untouched.
    send(sample(3));
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
}

} // namespace
