/*
 * Tests the parser that picks default-route interfaces out of the kernel's IPv4 and IPv6 route
 * tables, then the live network facts of this machine. Each RouteCase row feeds an IPv4 body and
 * an IPv6 table to ProcNetworkFacts::parseDefaultRoutes. The test then compares the list of
 * interface names that comes back, in order, with the row's expected list.
 */
#include "NetworkFacts.h"

#include <QNetworkInterface>

#include <gtest/gtest.h>

using tarnfly::host::ProcNetworkFacts;

namespace {

// The column header of the kernel's IPv4 route table; each case's IPv4 body is appended below it,
// so a case only writes data rows.
const char kHeader[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// name also becomes the test's suffix through the naming lambda at the end of the instantiation,
// so it has to stay a valid gtest name: letters, digits and underscores only.
struct RouteCase {
    const char *name;
    const char *ipv4;
    const char *ipv6;
    QStringList expected;
};
class DefaultRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(DefaultRoutes, ParsedFromTheTables)
{
    // Only the IPv4 text gets the header; the IPv6 text goes in exactly as written, since that
    // table has no header row.
    const QByteArray v4 = QByteArray(kHeader) + GetParam().ipv4;
    EXPECT_EQ(ProcNetworkFacts::parseDefaultRoutes(v4, GetParam().ipv6), GetParam().expected);
}

// In twoDefaults the expected order follows the table, wlan0 with metric 600 before eth1 with
// metric 100, so the parser must not sort by metric; routeDown differs from ipv4Default only in
// its Flags column, 0002 instead of 0003, and must yield nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultRoutes,
    ::testing::Values(
        RouteCase{"ipv4Default",
                  "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                  "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
                  "", {QStringLiteral("eth0")}},
        RouteCase{"onlySubnetRoutes", "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", "", {}},
        RouteCase{"routeDown", "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", "", {}},
        RouteCase{"twoDefaults",
                  "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                  "eth1\t00000000\t01020A0A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
                  "", {QStringLiteral("wlan0"), QStringLiteral("eth1")}},
        RouteCase{"ipv6Default", "",
                  "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                  "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth2\n"
                  "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
                  "00000000000000000000000000000000 00000100 00000001 00000000 00000001 eth3\n",
                  {QStringLiteral("eth2")}},
        RouteCase{"ipv6RejectOnLoopback", "",
                  "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                  "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200 lo\n",
                  {}},
        RouteCase{"garbage", "not a table\n\n\t\t\n", "x y z\n", {}}),
    [](const auto &info) { return std::string(info.param.name); });

// On this machine: loopback never carries the default route, and an address that no
// interface holds is not the way out.
TEST(SystemNetworkFacts, LoopbackAndUnknownAddressesAreNotTheInternet)
{
    const auto facts = tarnfly::host::makeSystemNetworkFacts();
    EXPECT_FALSE(facts->isInternetAddress(QStringLiteral("127.0.0.1")));
    EXPECT_FALSE(facts->isInternetAddress(QStringLiteral("::1")));
    EXPECT_FALSE(facts->isInternetAddress(QStringLiteral("not-an-address")));
    EXPECT_EQ(facts->interfaceOfAddress(QStringLiteral("127.0.0.1")),
              QNetworkInterface::interfaceFromIndex(
                  QNetworkInterface::interfaceIndexFromName(facts->interfaceOfAddress(QStringLiteral("127.0.0.1"))))
                  .name());
    // Whatever interface carries this machine's default route, its addresses say true.
    for (const QString &name : facts->defaultRouteInterfaces())
        for (const auto &entry : QNetworkInterface::interfaceFromName(name).addressEntries())
            EXPECT_TRUE(facts->isInternetAddress(entry.ip().toString())) << name.toStdString();
}

} // namespace
