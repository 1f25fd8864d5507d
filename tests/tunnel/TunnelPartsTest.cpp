// The tunnel's parsers and ciphers on their own: rule-file decisions, SOCKS5 bytes cut at
// every length, configuration values, and keystreams that must not depend on how the
// payload is split into reads.
#include "Acl.h"
#include "Cipher.h"
#include "Config.h"
#include "Socks5.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>

using namespace tarnfly::tunnel;

namespace {

Acl::Route routeOf(const Acl &acl, const std::string &ip)
{
    uint8_t b[16];
    if (::inet_pton(AF_INET, ip.c_str(), b) == 1)
        return acl.routeAddress(b, 4);
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), b), 1) << ip;
    return acl.routeAddress(b, 16);
}

} // namespace

struct AddressRow {
    const char *rules;
    const char *address;
    Acl::Route route;
};

class AclAddresses : public ::testing::TestWithParam<AddressRow> {};

TEST_P(AclAddresses, RouteFollowsTheRanges)
{
    Acl acl;
    ASSERT_TRUE(acl.parse(GetParam().rules).error.empty());
    EXPECT_EQ(routeOf(acl, GetParam().address), GetParam().route) << GetParam().rules << " / " << GetParam().address;
}

using R = Acl::Route;
INSTANTIATE_TEST_SUITE_P(
    Rows, AclAddresses,
    ::testing::Values(
        AddressRow{"[bypass_list]\n10.0.0.0/8\n", "10.255.255.255", R::Direct},
        AddressRow{"[bypass_list]\n10.0.0.0/8\n", "11.0.0.0", R::Proxy},
        AddressRow{"[bypass_list]\n10.0.0.0/8\n", "9.255.255.255", R::Proxy},
        AddressRow{"[bypass_list]\n10.1.2.3/8\n", "10.0.0.1", R::Direct}, // host bits in a range are ignored
        AddressRow{"[bypass_list]\n0.0.0.0/0\n", "255.255.255.255", R::Direct},
        AddressRow{"[bypass_list]\n255.255.255.255\n", "255.255.255.255", R::Direct},
        AddressRow{"[bypass_list]\n1.0.0.0/24\n1.0.1.0/24\n", "1.0.1.255", R::Direct}, // adjacent ranges merge
        AddressRow{"[bypass_list]\n1.0.0.0/16\n1.0.5.0/24\n", "1.0.200.1", R::Direct}, // nested range kept whole
        AddressRow{"[bypass_list]\n2001:db8::/32\n", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", R::Direct},
        AddressRow{"[bypass_list]\n2001:db8::/32\n", "2001:db9::", R::Proxy},
        AddressRow{"[bypass_list]\n2001:db8::/64\n", "2001:db8::ffff:ffff:ffff:ffff", R::Direct},
        AddressRow{"[bypass_list]\n2001:db8::/64\n", "2001:db8:0:1::", R::Proxy},
        AddressRow{"[bypass_list]\n2001:db8::/65\n", "2001:db8::8000:0:0:0", R::Proxy},
        AddressRow{"[bypass_list]\n::/0\n", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", R::Direct},
        AddressRow{"[bypass_list]\n192.168.0.0/16\n", "::ffff:192.168.1.1", R::Direct}, // v4-mapped
        AddressRow{"[bypass_all]\n", "8.8.8.8", R::Direct},
        AddressRow{"[bypass_all]\n[proxy_list]\n8.8.8.0/24\n", "8.8.8.8", R::Proxy},
        AddressRow{"[proxy_all]\n[bypass_list]\n8.8.0.0/16\n[proxy_list]\n8.8.8.8\n", "8.8.8.8", R::Proxy},
        AddressRow{"[outbound_block_list]\n8.8.8.8\n[bypass_list]\n8.8.8.8\n", "8.8.8.8", R::Block},
        AddressRow{"[bypass_list]\n10.0.0.0/33\n", "10.0.0.1", R::Proxy}, // not a range: becomes a pattern
        AddressRow{"#[bypass_all]\n", "1.1.1.1", R::Proxy}));

struct HostRow {
    const char *rules;
    const char *host;
    bool decided;
    Acl::Route route;
};

class AclHosts : public ::testing::TestWithParam<HostRow> {};

TEST_P(AclHosts, PatternsMatchUnanchoredAndCaseBlind)
{
    Acl acl;
    ASSERT_TRUE(acl.parse(GetParam().rules).error.empty());
    bool decided = !GetParam().decided;
    EXPECT_EQ(acl.routeHost(GetParam().host, decided), GetParam().route);
    EXPECT_EQ(decided, GetParam().decided);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AclHosts,
    ::testing::Values(HostRow{"[bypass_list]\n(^|\\.)example\\.cn$\n", "www.example.cn", true, R::Direct},
                      HostRow{"[bypass_list]\n(^|\\.)example\\.cn$\n", "WWW.EXAMPLE.CN", true, R::Direct},
                      HostRow{"[bypass_list]\n(^|\\.)example\\.cn$\n", "example.cn.evil.com", false, R::Proxy},
                      HostRow{"[bypass_list]\nexample\n", "my-example-site.org", true, R::Direct},
                      HostRow{"[bypass_all]\n[proxy_list]\ngoogle\n", "www.google.com", true, R::Proxy},
                      HostRow{"[bypass_all]\n[proxy_list]\ngoogle\n", "bing.com", false, R::Direct},
                      HostRow{"[bypass_list]\n(unclosed\nok\\.cn\n", "ok.cn", true, R::Direct},
                      HostRow{"[outbound_block_list]\nads\\.\n", "ads.tracker.net", true, R::Block},
                      // The domain forms that are looked up by suffix instead of the RE2 set.
                      HostRow{"[bypass_list]\n(^|\\.)Example\\.CN$\n", "example.cn", true, R::Direct},
                      HostRow{"[bypass_list]\n(^|\\.)example\\.cn$\n", "badexample.cn", false, R::Proxy},
                      HostRow{"[bypass_list]\n^(.*\\.)?example\\.cn$\n", "a.b.EXAMPLE.cn", true, R::Direct},
                      HostRow{"[bypass_list]\n(?:^|\\.)example\\.cn$\n", "example.cn.com", false, R::Proxy},
                      HostRow{"[bypass_list]\n^one\\.example\\.cn$\n", "one.example.cn", true, R::Direct},
                      HostRow{"[bypass_list]\n^one\\.example\\.cn$\n", "two.one.example.cn", false, R::Proxy},
                      HostRow{"[bypass_list]\n(^|\\.)exa.ple\\.cn$\n", "exaXple.cn", true, R::Direct}));

TEST(Acl, InvalidLinesAreSkippedAndCounted)
{
    Acl acl;
    const auto r = acl.parse("[proxy_all]\n[bypass_list]\n(unclosed\n[mystery]\n1.2.3.4\n\n# note\n");
    EXPECT_TRUE(r.error.empty());
    EXPECT_EQ(r.skipped, 2u);
    EXPECT_EQ(acl.ruleCount(), 1u);
}

TEST(Acl, FiftyThousandHostPatternsCompileIntoOneSet)
{
    std::string text = "[bypass_all]\n[proxy_list]\n";
    for (int i = 0; i < 50000; ++i)
        text += "(^|\\.)site" + std::to_string(i) + "\\.example$\n";
    Acl acl;
    ASSERT_TRUE(acl.parse(text).error.empty());
    bool decided = false;
    EXPECT_EQ(acl.routeHost("www.site49999.example", decided), R::Proxy);
    EXPECT_EQ(acl.routeHost("www.site50000.example", decided), R::Direct);
    EXPECT_FALSE(decided);
}

// ---- SOCKS5 bytes ----

TEST(Socks5, EveryShortPrefixOfAValidRequestAsksForMore)
{
    using namespace std::string_literals;
    for (const std::string &req : {"\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb"s,
                                  "\x05\x01\x00\x03\x0b"s + "example.com\x00\x50"s,
                                  "\x05\x03\x00\x04"s + std::string(16, '\x01') + "\x12\x34"s}) {
        const auto *p = reinterpret_cast<const uint8_t *>(req.data());
        for (size_t n = 0; n < req.size(); ++n)
            EXPECT_EQ(socks5::parseRequest(p, n).status, socks5::Parse::NeedMore) << n;
        const auto full = socks5::parseRequest(p, req.size());
        ASSERT_EQ(full.status, socks5::Parse::Ok);
        EXPECT_EQ(full.consumed, req.size());
        // The address part goes out again byte for byte as the node's header.
        uint8_t out[socks5::kMaxAddressLength];
        const size_t len = socks5::writeAddress(full.address, out);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), req.substr(3));
    }
}

TEST(Socks5, AddressesPrintAsTheirText)
{
    using namespace std::string_literals;
    const std::string v6 = "\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x00\x35"s;
    const auto a = socks5::parseAddress(reinterpret_cast<const uint8_t *>(v6.data()), v6.size());
    ASSERT_EQ(a.status, socks5::Parse::Ok);
    EXPECT_EQ(a.address.host(), "2001:db8::1");
    EXPECT_EQ(a.address.port, 53);
}

TEST(Socks5, UdpHeaderRefusesFragmentsAndShortDatagrams)
{
    using namespace std::string_literals;
    const std::string ok = "\0\0\0\x01\x7f\0\0\x01\x00\x35payload"s;
    const auto h = socks5::parseUdpHeader(reinterpret_cast<const uint8_t *>(ok.data()), ok.size());
    ASSERT_EQ(h.status, socks5::Parse::Ok);
    EXPECT_EQ(ok.substr(h.consumed), "payload");
    const std::string fragment = "\0\0\x01\x01\x7f\0\0\x01\x00\x35payload"s;
    EXPECT_EQ(socks5::parseUdpHeader(reinterpret_cast<const uint8_t *>(fragment.data()), fragment.size()).status,
              socks5::Parse::Bad);
    EXPECT_EQ(socks5::parseUdpHeader(reinterpret_cast<const uint8_t *>(ok.data()), 6).status, socks5::Parse::Bad);
}

// ---- configuration values ----

TEST(Config, ReadsTheDocumentAsTheBridgeWritesIt)
{
    const std::string text =
        R"({"password":"p\"w\\","method":"rc4-md5","protocol":"origin","protocol_param":"","obfs":"plain",)"
        R"("obfs_param":"","udp":"true","idle_timeout":30,"connect_timeout":6,"udp_timeout":6,)"
        R"("client_settings":{"server":"node.example","server_port":443,"listen_address":"127.0.0.1",)"
        R"("listen_port":1080,"bind_ifaddress":"192.168.1.20","acl_file":"/app/china-list.acl","log_file":"",)"
        R"("stat_address":"127.0.0.1:1090"},"mode":"tcp_and_udp","local_addr":"127.0.0.1","local_port":"0",)"
        R"("acl_file":"/c/ssr.acl"})";
    const auto r = parseConfig(text, "/c");
    ASSERT_TRUE(r.config) << r.error;
    const Config &c = *r.config;
    EXPECT_EQ(c.password, "p\"w\\");
    EXPECT_TRUE(c.udp);
    EXPECT_EQ(c.server, "node.example");
    EXPECT_EQ(c.serverPort, 443);
    EXPECT_EQ(c.listenPort, 1080);
    EXPECT_EQ(c.bindIfaddress, "192.168.1.20");
    // The container's copy, not the app's file named inside "client_settings".
    EXPECT_EQ(c.aclFile, "/c/ssr.acl");
    ASSERT_TRUE(c.statAddress);
    EXPECT_EQ(c.statAddress->port, 1090);
    EXPECT_EQ(c.idleTimeout, 30);
}

TEST(Config, HostPortForms)
{
    EXPECT_TRUE(parseHostPort("127.0.0.1:1090"));
    EXPECT_TRUE(parseHostPort("[::1]:1090"));
    EXPECT_FALSE(parseHostPort("::1:1090"));
    EXPECT_FALSE(parseHostPort("127.0.0.1:0"));
    EXPECT_FALSE(parseHostPort("127.0.0.1:65536"));
    EXPECT_FALSE(parseHostPort("localhost:1090"));
    EXPECT_FALSE(parseHostPort("127.0.0.1:"));
}

TEST(Config, DeepNestingIsRefusedBeforeParsing)
{
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const auto r = parseConfig(deep, "/c");
    EXPECT_FALSE(r.config);
    const std::string bomb = R"({"password":"x","a":)" + std::string(50, '[') + std::string(50, ']') + "}";
    EXPECT_NE(parseConfig(bomb, "/c").error.find("nests"), std::string::npos);
}

// ---- ciphers ----

TEST(Cipher, KeyIsTheClassicMd5Derivation)
{
    // MD5(pw) || MD5(MD5(pw) || pw), computed apart from OpenSSL.
    const auto key = keyFromPassword("barfoo!", 32);
    std::string hex;
    for (const uint8_t b : key) {
        static const char *digits = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    EXPECT_EQ(hex, "b3adc47839e047eb228870526dc8fc30b347287ffca3045dcea06b3fdf090acb");
    EXPECT_EQ(keyFromPassword("barfoo!", 16), std::vector<uint8_t>(key.begin(), key.begin() + 16));
}

class CipherStream : public ::testing::TestWithParam<std::string_view> {};

TEST_P(CipherStream, SplittingTheStreamChangesNothingAndDecryptRestores)
{
    const CipherInfo *method = findCipher(GetParam());
    ASSERT_NE(method, nullptr);
    ASSERT_TRUE(cipherAvailable(*method));
    const auto key = keyFromPassword("split", method->keyLength);
    const std::vector<uint8_t> iv(method->ivLength, 0x42);
    std::vector<uint8_t> plain(5000);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = uint8_t(i * 7);

    std::vector<uint8_t> whole = plain;
    StreamCipher one(*method, key, iv.data(), true);
    ASSERT_TRUE(one.ok());
    one.apply(whole.data(), whole.size());
    EXPECT_NE(whole, plain);

    // Reads end anywhere: inside a 64-byte block, on its edge, one byte at a time.
    std::vector<uint8_t> pieces = plain;
    StreamCipher split(*method, key, iv.data(), true);
    size_t at = 0;
    for (const size_t n : {1, 7, 56, 64, 65, 63, 1, 128, 1000, 3}) {
        split.apply(pieces.data() + at, n);
        at += n;
    }
    split.apply(pieces.data() + at, pieces.size() - at);
    EXPECT_EQ(pieces, whole);

    StreamCipher back(*method, key, iv.data(), false);
    back.apply(pieces.data(), 33);
    back.apply(pieces.data() + 33, pieces.size() - 33);
    EXPECT_EQ(pieces, plain);
}

INSTANTIATE_TEST_SUITE_P(All, CipherStream, ::testing::ValuesIn(cipherNames()), [](const auto &info) {
    std::string n(info.param);
    for (auto &c : n)
        if (c == '-')
            c = '_';
    return n;
});
