// The stand-in's generated node list (--option nodes=<n>): the list the app decodes, one
// address per node across consecutive blocks, and an echo behind the last of them.
#include "ProviderProcess.h"
#include "TestSupport.h"

#include "api/http/HttpUtils.h"
#include "api/http/NodeHelper.h"
#include "api/vpn/UdpPing.h"

#include "tarnfly/Settings.h"

#include <QSet>

#include <gtest/gtest.h>

using testsupport::ProviderProcess;
using testsupport::run;

namespace {

// 300 nodes: 127.0.20.1 ... 127.0.20.254, then 127.0.21.1 ... 127.0.21.46.
constexpr int kNodes = 300;

} // namespace

TEST(ProviderGeneratedNodes, ListSpreadsOverBlocksAndEveryNodeEchoes)
{
    const quint16 echoPort = testsupport::freeUdpPort(QStringLiteral("127.0.21.46"));
    ASSERT_NE(echoPort, 0);
    // There are 300 generated nodes starting in block 127.0.20, with the echo on the port found
    // above.
    ProviderProcess provider({QStringLiteral("--option"), QStringLiteral("nodes=%1").arg(kNodes), QStringLiteral("--option"),
                              QStringLiteral("node-block=127.0.20"), QStringLiteral("--option"),
                              QStringLiteral("echo-port=%1").arg(echoPort)});
    ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
    // These are the app's settings before this test changes them. They are put back after the ping
    // and again at the end, so later tests see them unchanged.
    const tarnfly::Settings saved = tarnfly::Settings::current();
    provider.useAsApi();
    HttpUtils::installTrust();

    // run() drives the asynchronous query until it finishes and hands back its result.
    const auto list = run(NodeHelper::queryNodeList());
    ASSERT_TRUE(list.ok()) << list.error().toStdString();
    const QList<NodeLink> &nodes = list.value();
    ASSERT_EQ(nodes.size(), kNodes);
    QSet<QString> hosts;
    int vip = 0, withoutIcon = 0;
    for (const NodeLink &n : nodes) {
        // A node without a hostname adds an empty string, so a missing or repeated address leaves
        // the set short of 300.
        hosts.insert(n.hostname.value_or(QString()));
        vip += n.isVip();
        withoutIcon += !n.icon.has_value();
    }
    EXPECT_EQ(hosts.size(), kNodes) << "one address per node";
    EXPECT_EQ(nodes[0].nodeId, "g0");
    EXPECT_EQ(nodes[0].hostname, "127.0.20.1");
    // Index 253 is the 254th node, the last usable host of 127.0.20, since hosts start at .1 and
    // stop at .254.
    EXPECT_EQ(nodes[253].hostname, "127.0.20.254");
    EXPECT_EQ(nodes[254].hostname, "127.0.21.1") << "the next block after 254 hosts";
    EXPECT_EQ(nodes[kNodes - 1].hostname, "127.0.21.46");
    // The expected counts are 300 / 2 = 150 VIP nodes here and 300 / 6 = 50 nodes without an icon
    // below.
    EXPECT_EQ(vip, kNodes / 2);
    EXPECT_EQ(withoutIcon, kNodes / 6);

    // The last node's echo answers the app's probe.
    tarnfly::Settings settings = tarnfly::Settings::current();
    settings.echoPort = echoPort;
    tarnfly::Settings::setCurrent(settings);
    // A non-negative result counts as an answer from the echo.
    EXPECT_GE(run(UdpPing::instance()->ping(QStringLiteral("127.0.21.46"))), 0) << provider.output().toStdString();
    tarnfly::Settings::setCurrent(saved);

    // A count out of range serves no list rather than a surprise.
    ProviderProcess tooMany({QStringLiteral("--option"), QStringLiteral("nodes=20001"), QStringLiteral("--option"),
                             QStringLiteral("echo=off")});
    ASSERT_TRUE(tooMany.ready());
    tooMany.useAsApi();
    HttpUtils::installTrust();
    const auto none = run(NodeHelper::queryNodeList());
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().isEmpty());
    EXPECT_TRUE(tooMany.output().contains("option nodes")) << tooMany.output().toStdString();
    tarnfly::Settings::setCurrent(saved);
}
