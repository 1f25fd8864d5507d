// The helper's firewall text, checked by nft itself where it matters (nft --check needs
// no privilege to parse, root to validate against the kernel: the namespace test applies
// it for real), its control-group check against a real cgroup2 folder, and the DNS answers
// the tunnel takes names from.
#include "Caller.h"
#include "DnsMessage.h"
#include "Ruleset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnfly::netd;

TEST(NetdRuleset, AddressesAreCanonicalAndNamesRefused)
{
    // (input, accepted, canonical text, IPv6)
    const struct {
        const char *in;
        bool ok;
        const char *out;
        bool v6;
    } cases[] = {
        {"198.18.0.1", true, "198.18.0.1", false},
        {"2001:DB8::0:1", true, "2001:db8::1", true},
        {"node.example", false, "", false},
        {"10.1", false, "", false}, // inet_pton reads only the dotted four-part form
        {"1.2.3.4; flush ruleset", false, "", false},
        {"", false, "", false},
    };
    for (const auto &c : cases) {
        bool v6 = false;
        const auto got = canonicalAddress(c.in, v6);
        EXPECT_EQ(got.has_value(), c.ok) << c.in;
        if (got) {
            EXPECT_EQ(*got, c.out);
            EXPECT_EQ(v6, c.v6);
        }
    }
}

TEST(NetdRuleset, ControlGroupPathsThatCouldBreakOutOfTheQuotesAreRefused)
{
    EXPECT_TRUE(safeCgroupPath("user.slice/user-1000.slice/user@1000.service/app.slice/tarnfly-tunnel.scope"));
    EXPECT_TRUE(safeCgroupPath("unified/tarnfly"));
    for (const char *bad : {"", "/abs", "a\"; flush ruleset; \"", "a b", "a/../b", "a\nb", "a\\b"})
        EXPECT_FALSE(safeCgroupPath(bad)) << bad;
}

TEST(NetdRuleset, RoutingTableExemptsTunnelNodeAndLocalAndRedirectsTheRest)
{
    Plan p;
    p.port = 41080;
    p.node = "198.18.0.1";
    p.tunnel = {"unified/tarnfly-1", 1};
    const std::string r = routingRules(p);
    // Replaced in one transaction, never flushed globally.
    EXPECT_EQ(r.rfind("add table inet tarnfly\ndelete table inet tarnfly\n", 0), 0u);
    EXPECT_EQ(r.find("flush ruleset"), std::string::npos);
    const auto at = [&](const std::string &s) { return r.find(s); };
    // The tunnel's own sockets are let go before anything is redirected.
    ASSERT_NE(at("socket cgroupv2 level 1 \"unified/tarnfly-1\" return"), std::string::npos);
    EXPECT_LT(at("socket cgroupv2 level 1 \"unified/tarnfly-1\" return"), at("redirect to :41080"));
    // DNS is captured before the local networks are let go (a LAN resolver is captured too);
    // the node's address goes direct before TCP is redirected.
    EXPECT_LT(at("udp dport 53 redirect to :41080"), at("ip daddr @local4 return"));
    EXPECT_LT(at("ip daddr 198.18.0.1 return"), at("meta l4proto tcp redirect to :41080"));
    // Everything else is refused at the end of the output filter.
    EXPECT_NE(at("reject with icmpx admin-prohibited\n  }"), std::string::npos);

    p.node = "2001:db8::1";
    p.nodeV6 = true;
    EXPECT_NE(routingRules(p).find("ip6 daddr 2001:db8::1 accept"), std::string::npos);
}

TEST(NetdRuleset, KillSwitchLetsOutOnlyLoopbackLocalAndTheNode)
{
    const std::string r = killSwitchRules("198.18.0.1", false);
    EXPECT_NE(r.find("chain kill_switch"), std::string::npos);
    EXPECT_EQ(r.find("redirect"), std::string::npos);
    EXPECT_LT(r.find("udp dport 53 reject"), r.find("ip daddr @local4 accept"));
    EXPECT_NE(r.find("ip daddr 198.18.0.1 accept"), std::string::npos);
    EXPECT_EQ(deleteRules(), "add table inet tarnfly\ndelete table inet tarnfly\n");
}

namespace {

std::string cgroup2Mount()
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        const auto dash = line.find(" - cgroup2 ");
        if (dash == std::string::npos)
            continue;
        std::istringstream f(line);
        std::string a, b, c, d, point;
        f >> a >> b >> c >> d >> point;
        if (point.rfind("/sys/fs/cgroup", 0) == 0)
            return point;
    }
    return {};
}

} // namespace

TEST(NetdCaller, ControlGroupMustHoldTheCallerAlone)
{
    if (::geteuid() != 0)
        GTEST_FAIL() << "needs root: the test makes control groups";
    const std::string mount = cgroup2Mount();
    ASSERT_FALSE(mount.empty()) << "no cgroup2 hierarchy under /sys/fs/cgroup";
    const std::string group = mount + "/tarnfly-parts-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(group.c_str(), 0755), 0);
    // Two children in the group: refused; one of them alone: taken, at the right depth.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t kids[2];
    for (pid_t &k : kids) {
        k = ::fork();
        if (k == 0) {
            ::close(ready[1]);
            char c;
            (void)::read(ready[0], &c, 1);
            ::_exit(0);
        }
        std::ofstream(group + "/cgroup.procs") << k << "\n";
    }
    Exemption e;
    std::string why;
    EXPECT_FALSE(exemptionOf(kids[0], e, why));
    EXPECT_NE(why.find("other processes"), std::string::npos) << why;
    // Back to the root group: kids[0] alone remains.
    std::ofstream(mount + "/cgroup.procs") << kids[1] << "\n";
    why.clear();
    EXPECT_TRUE(exemptionOf(kids[0], e, why)) << why;
    EXPECT_EQ(e.level, 1);
    std::string relative = mount.substr(std::string("/sys/fs/cgroup").size());
    if (!relative.empty())
        relative = relative.substr(1) + "/";
    EXPECT_EQ(e.path, relative + "tarnfly-parts-" + std::to_string(::getpid()));
    // A process in the root group is refused.
    EXPECT_FALSE(exemptionOf(kids[1], e, why));
    EXPECT_NE(why.find("root control group"), std::string::npos) << why;
    // A pidfd turns readable when its process ends.
    const int fd = openPidfd(kids[0]);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(stillRunning(fd));
    ::close(ready[1]);
    for (pid_t k : kids)
        ::waitpid(k, nullptr, 0);
    EXPECT_FALSE(stillRunning(fd));
    ::close(fd);
    ::rmdir(group.c_str());
}

namespace dnsparse = tarnfly::tunnel::dns;

TEST(DnsAnswer, NamesAndAddressesThroughCompressionAndCnames)
{
    // id 0x1234, response, 1 question "WWW.Example.org" A, answers: CNAME to cdn.example.net,
    // then A 198.19.0.80 (name by pointer), AAAA 2001:db8::80.
    std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 3, 0, 0, 0, 0};
    const auto label = [&](std::initializer_list<const char *> parts) {
        for (const char *p : parts) {
            m.push_back(uint8_t(strlen(p)));
            m.insert(m.end(), p, p + strlen(p));
        }
        m.push_back(0);
    };
    label({"WWW", "Example", "org"});
    m.insert(m.end(), {0, 1, 0, 1});
    const size_t cnameTarget = m.size() + 12;
    m.insert(m.end(), {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 17});
    label({"cdn", "example", "net"});
    m.insert(m.end(), {0xc0, uint8_t(cnameTarget), 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 198, 19, 0, 80});
    m.insert(m.end(), {0xc0, uint8_t(cnameTarget), 0, 28, 0, 1, 0, 0, 0, 90, 0, 16, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0,
                       0, 0, 0, 0, 0, 0, 0x80});
    const auto a = dnsparse::parseAnswer(m.data(), m.size());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, 0x1234);
    EXPECT_EQ(a->name, "www.example.org");
    ASSERT_EQ(a->v4.size(), 1u);
    EXPECT_EQ(a->v4[0], (std::array<uint8_t, 4>{198, 19, 0, 80}));
    EXPECT_EQ(a->v6.size(), 1u);
    EXPECT_EQ(a->ttl, 30u);
    // Every cut of it is refused or read within bounds (ASan watches).
    for (size_t n = 0; n < m.size(); ++n)
        EXPECT_FALSE(dnsparse::parseAnswer(m.data(), n)) << n;
}

TEST(DnsAnswer, MalformedMessagesAreRefused)
{
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        {0, 1, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}, // a query, not a response
        {0, 1, 0x81, 0x80, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}, // two questions
        {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1}, // a pointer to itself
        {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 1, 0, 1}, // reserved label type
        {0, 1, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0xff, 0xff}, // rdlength past the end
    };
    for (size_t i = 0; i < bad.size(); ++i)
        EXPECT_FALSE(dnsparse::parseAnswer(bad[i].data(), bad[i].size())) << i;
    // A name longer than 255 bytes through a chain of labels.
    std::vector<uint8_t> longName = {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 5; ++i) {
        longName.push_back(63);
        longName.insert(longName.end(), 63, 'a');
    }
    longName.insert(longName.end(), {0, 0, 1, 0, 1});
    EXPECT_FALSE(dnsparse::parseAnswer(longName.data(), longName.size()));
}
