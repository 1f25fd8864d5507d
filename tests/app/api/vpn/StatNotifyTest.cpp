#include "LogCapture.h"
#include "TestSupport.h"

#include "api/vpn/StatListener.h"
#include "api/vpn/VpnApi.h"

#include <QUdpSocket>

#include <gtest/gtest.h>

using testsupport::waitUntil;

// The app's own listener, on the statistics port the tunnel is configured with.
TEST(StatNotify, ListensOnLoopback1090AndHandsSamplesToTheCallback)
{
    LogCapture logs;
    QList<Statdata> received;
    VpnApi::registerStatNotify([&](const Statdata &s) { received.append(s); });
    ASSERT_NE(VpnApi::statListener(), nullptr);
    EXPECT_EQ(logs.messages("app.statlistener", QtDebugMsg).mid(0, 2),
              (QStringList{"Datagram socket ready to receive", "127.0.0.1:1090"}));

    QUdpSocket tunnel;
    ASSERT_TRUE(tunnel.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const QByteArray datagram(R"({"begin_time":1765000000000,"t_sent_data":1,"t_recv_data":2,"tx":3,"rx":4})" "\n");
    ASSERT_EQ(tunnel.writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost), 1090), datagram.size());
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0], (Statdata{1765000000000, 1, 2, 3, 4}));
    ASSERT_TRUE(waitUntil([&] { return !logs.messages("app.statlistener").filter("Datagram from").isEmpty(); }));
    EXPECT_EQ(logs.messages("app.statlistener").filter("Datagram from"),
              QStringList{QStringLiteral("Datagram from 127.0.0.1:%1").arg(tunnel.localPort())});
}
