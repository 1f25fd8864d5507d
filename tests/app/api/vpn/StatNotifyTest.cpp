/*
 * Tests that VpnApi::registerStatNotify opens the app's statistics listener on loopback at the
 * port named in the settings, hands parsed samples to the callback and logs their sender, and that
 * a port already held elsewhere makes registration fail with an error naming address and port. The
 * fixture writes a free port into the current settings before each test and restores the earlier
 * settings afterwards.
 */
#include "LogCapture.h"
#include "TestSupport.h"

#include "api/vpn/StatListener.h"
#include "api/vpn/VpnApi.h"
#include "tarnfly/Settings.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUdpSocket>

#include <gtest/gtest.h>

using testsupport::waitUntil;

namespace {

// The app's listener binds the statistics port of the settings on 127.0.0.1. The tests
// point that setting at a port the system hands out, so a running app (on 1090) or a
// second copy of this suite does not get in the way.
class StatNotify : public ::testing::Test {
protected:
    void SetUp() override
    {
        QUdpSocket probe;
        // Port 0 lets the system choose a free port; the probe is closed at once so the listener
        // can bind that same port.
        ASSERT_TRUE(probe.bind(QHostAddress(QHostAddress::LocalHost), 0)) << "no free UDP port on 127.0.0.1";
        port = probe.localPort();
        probe.close();
        tarnfly::Settings settings = tarnfly::Settings::current();
        settings.statPort = port;
        tarnfly::Settings::setCurrent(settings);
    }
    void TearDown() override { tarnfly::Settings::setCurrent(saved); }

    // Member initializers run before SetUp, so this copy holds the settings from before the port
    // was changed, and TearDown restores them.
    const tarnfly::Settings saved = tarnfly::Settings::current();
    quint16 port = 0;
};

} // namespace

TEST_F(StatNotify, ListensOnTheSettingsPortOfLoopbackAndHandsSamplesToTheCallback)
{
    // Capturing starts before registration so the two readiness lines written by listen are
    // caught.
    LogCapture logs;
    QList<Statdata> received;
    const Result<VpnApi::Done> opened = VpnApi::registerStatNotify([&](const Statdata &s) { received.append(s); });
    ASSERT_TRUE(opened.ok()) << opened.error().toStdString();
    ASSERT_NE(VpnApi::statListener(), nullptr);
    EXPECT_EQ(logs.messages("app.statlistener", QtDebugMsg).mid(0, 2),
              (QStringList{"Datagram socket ready to receive", QStringLiteral("127.0.0.1:%1").arg(port)}));

    QUdpSocket tunnel;
    ASSERT_TRUE(tunnel.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const QByteArray datagram(R"({"begin_time":1765000000000,"t_sent_data":1,"t_recv_data":2,"tx":3,"rx":4})" "\n");
    ASSERT_EQ(tunnel.writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost), port), datagram.size());
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    // Fields follow the JSON order begin_time, t_sent_data, t_recv_data, tx, rx; the trailing
    // newline does not stop parsing.
    EXPECT_EQ(received[0], (Statdata{1765000000000, 1, 2, 3, 4}));
    // The sender line is written after the callback returns, so it needs a wait of its own.
    ASSERT_TRUE(waitUntil([&] { return !logs.messages("app.statlistener").filter("Datagram from").isEmpty(); }));
    EXPECT_EQ(logs.messages("app.statlistener").filter("Datagram from"),
              QStringList{QStringLiteral("Datagram from 127.0.0.1:%1").arg(tunnel.localPort())});
}

TEST_F(StatNotify, APortHeldByAnotherProgramIsReportedNotIgnored)
{
    QUdpSocket other;
    // DontShareAddress keeps the listener from binding the same port alongside this socket, so
    // registration must fail.
    ASSERT_TRUE(other.bind(QHostAddress(QHostAddress::LocalHost), port, QAbstractSocket::DontShareAddress))
        << "port " << port << " was taken before the test could hold it";
    LogCapture logs;
    const Result<VpnApi::Done> opened = VpnApi::registerStatNotify([](const Statdata &) {});
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error().contains(QStringLiteral("127.0.0.1:%1").arg(port))) << opened.error().toStdString();
    // Written in every build, not only in the development log.
    EXPECT_EQ(logs.messages("console.statlistener", QtCriticalMsg).size(), 1);
}
