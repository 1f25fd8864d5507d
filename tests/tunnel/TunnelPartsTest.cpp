// The tunnel's parsers and ciphers on their own: rule-file decisions, SOCKS5 bytes cut at
// every length, configuration values, and keystreams that must not depend on how the
// payload is split into reads.
#include "Acl.h"
#include "Cipher.h"
#include "Config.h"
#include "HttpProxy.h"
#include "Socks5.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>

using namespace tarnfly::tunnel;

namespace {

// Routes the address written as text. A text that inet_pton takes as IPv4 goes in as 4 bytes. Any
// other text must parse as IPv6 and goes in as 16 bytes, so one helper serves both families.
Acl::Route routeOf(const Acl &acl, const std::string &ip)
{
    // Sized for an IPv6 address so the same buffer serves both parse attempts.
    uint8_t b[16];
    if (::inet_pton(AF_INET, ip.c_str(), b) == 1)
        return acl.routeAddress(b, 4);
    // EXPECT rather than ASSERT: gtest's ASSERT macros need a void function, and this one returns
    // a route. A failure names the text it could not parse.
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), b), 1) << ip;
    return acl.routeAddress(b, 16);
}

} // namespace

// One case: the rule-file text, the address to route as text, and the route it must get.
struct AddressRow {
    const char *rules;
    const char *address;
    Acl::Route route;
};

class AclAddresses : public ::testing::TestWithParam<AddressRow> {};

TEST_P(AclAddresses, RouteFollowsTheRanges)
{
    Acl acl;
    // A row whose rules fail to parse stops here, so a routing mismatch below always means a wrong
    // decision, not a parse error.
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
        AddressRow{"#[bypass_all]\n", "1.1.1.1", R::Proxy},
        // IPv6 forms that reach an IPv4 host meet that host's rules.
        AddressRow{"[outbound_block_list]\n10.0.0.0/8\n", "::10.1.2.3", R::Block},           // compatible
        AddressRow{"[outbound_block_list]\n10.0.0.0/8\n", "::ffff:10.1.2.3", R::Block},      // mapped
        AddressRow{"[outbound_block_list]\n10.0.0.0/8\n", "64:ff9b::a01:203", R::Block},     // NAT64
        AddressRow{"[outbound_block_list]\n10.0.0.0/8\n", "2002:a01:203::1", R::Block},      // 6to4
        AddressRow{"[outbound_block_list]\n10.0.0.0/8\n", "2001:0:5ef5:79fd:0:f5fe:f5fe:fcfc", R::Block}, // Teredo
        AddressRow{"[outbound_block_list]\n10.0.0.0/8\n", "2003:a01:203::1", R::Proxy},      // no embedding
        AddressRow{"[outbound_block_list]\n0.0.0.0/8\n", "::1", R::Proxy},                   // IPv6's own loopback
        AddressRow{"[bypass_all]\n[proxy_list]\n10.0.0.0/8\n", "64:ff9b::a01:203", R::Proxy},
        AddressRow{"[proxy_all]\n[bypass_list]\n10.0.0.0/8\n", "2002:a01:203::", R::Direct}));

// One case for host routing. decided is whether some rule matched the host; route is the answer,
// which is the list default when decided is false.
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
    // Starts from the opposite of the expected flag, so the test fails unless routeHost actually
    // writes decided.
    bool decided = !GetParam().decided;
    EXPECT_EQ(acl.routeHost(GetParam().host, decided), GetParam().route);
    EXPECT_EQ(decided, GetParam().decided);
}

// Rows show several things. Patterns match anywhere in the host ("example" inside
// "my-example-site.org") and ignore case. An invalid pattern like "(unclosed" does not stop the
// next line from working. Anchors still hold, so "badexample.cn" and "example.cn.com" miss. An
// unescaped dot keeps its any-character meaning ("exa.ple" matches "exaXple.cn"). One or two
// trailing dots on the host are dropped before matching. An unmatched host falls back to Proxy, or
// to Direct under bypass_all.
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
                      HostRow{"[bypass_list]\n(^|\\.)exa.ple\\.cn$\n", "exaXple.cn", true, R::Direct},
                      // A trailing dot names the same host and meets the same rules.
                      HostRow{"[outbound_block_list]\n(^|\\.)example\\.cn$\n", "www.example.cn.", true, R::Block},
                      HostRow{"[outbound_block_list]\n^one\\.example\\.cn$\n", "one.example.cn..", true, R::Block},
                      HostRow{"[bypass_all]\n[proxy_list]\nexample\\.cn$\n", "www.example.cn.", true, R::Proxy}));

TEST(Acl, InvalidLinesAreSkippedAndCounted)
{
    Acl acl;
    // Of these seven lines, the blank line and the "# note" line add to neither count. From the
    // rest the test expects no error, two skipped lines and one rule.
    const auto r = acl.parse("[proxy_all]\n[bypass_list]\n(unclosed\n[mystery]\n1.2.3.4\n\n# note\n");
    EXPECT_TRUE(r.error.empty());
    EXPECT_EQ(r.skipped, 2u);
    EXPECT_EQ(acl.ruleCount(), 1u);
}

// Builds 50,000 anchored patterns in proxy_list under bypass_all, so a match gives Proxy and a
// miss gives the Direct default.
TEST(Acl, FiftyThousandHostPatternsCompileIntoOneSet)
{
    std::string text = "[bypass_all]\n[proxy_list]\n";
    for (int i = 0; i < 50000; ++i)
        text += "(^|\\.)site" + std::to_string(i) + "\\.example$\n";
    Acl acl;
    ASSERT_TRUE(acl.parse(text).error.empty());
    bool decided = false;
    EXPECT_EQ(acl.routeHost("www.site49999.example", decided), R::Proxy);
    // site50000 was never added (the loop stops at 49999). decided is overwritten here, so the
    // check below refers to this unmatched lookup.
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
        // Every strict prefix, including the empty one, must ask for more bytes rather than being
        // refused or half-accepted.
        for (size_t n = 0; n < req.size(); ++n)
            EXPECT_EQ(socks5::parseRequest(p, n).status, socks5::Parse::NeedMore) << n;
        // The complete request must be taken and consumed to its last byte.
        const auto full = socks5::parseRequest(p, req.size());
        ASSERT_EQ(full.status, socks5::Parse::Ok);
        EXPECT_EQ(full.consumed, req.size());
        // The address part goes out again byte for byte as the node's header.
        uint8_t out[socks5::kMaxAddressLength];
        // writeAddress writes into a buffer of kMaxAddressLength bytes. Its output must equal the
        // request minus version, command and reserved byte, i.e. substr(3).
        const size_t len = socks5::writeAddress(full.address, out);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), req.substr(3));
    }
}

TEST(Socks5, AddressesPrintAsTheirText)
{
    using namespace std::string_literals;
    // Type 4, then 20 01 0d b8, eleven zero bytes and 01 (sixteen address bytes, 2001:db8::1),
    // then port 00 35, which is 53.
    const std::string v6 = "\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x00\x35"s;
    const auto a = socks5::parseAddress(reinterpret_cast<const uint8_t *>(v6.data()), v6.size());
    ASSERT_EQ(a.status, socks5::Parse::Ok);
    // host() gives the compressed textual form, with the run of zero groups written as "::".
    EXPECT_EQ(a.address.host(), "2001:db8::1");
    EXPECT_EQ(a.address.port, 53);
}

// canonical turns a domain name that reads as a numeric address into that address. Other names
// stay domains, and the port is kept.
TEST(Socks5, NamesTheResolverReadsAsAddressesBecomeThoseAddresses)
{
    struct Row {
        const char *name;
        const char *canonical; // the address text, or the name that stays a name
        socks5::AddressType type;
    };
    using T = socks5::AddressType;
    // Numeric forms: "10.1" puts 1 in the low 24 bits, giving 10.0.0.1. "012" is octal 10.
    // 167838211 = 10·2^24 + 1·2^16 + 2·256 + 3. 0xA010203 is the same value in hex. One trailing
    // dot is dropped from both addresses and names. Trailing text, a fifth part, an octet of 256
    // or hex without "0x" keep the name a name.
    const Row rows[] = {
        {"10.1", "10.0.0.1", T::IPv4},
        {"0x0a.1.2.3", "10.1.2.3", T::IPv4},
        {"012.1.2.3", "10.1.2.3", T::IPv4},
        {"167838211", "10.1.2.3", T::IPv4},
        {"0xA010203", "10.1.2.3", T::IPv4},
        {"10.1.2.3.", "10.1.2.3", T::IPv4},
        {"::10.1.2.3", "::10.1.2.3", T::IPv6},
        {"www.example.com.", "www.example.com", T::Domain},
        {"www.example.com", "www.example.com", T::Domain},
        {"10.1 evil", "10.1 evil", T::Domain}, // inet_aton would stop at the space
        {"1e100.net", "1e100.net", T::Domain},
        {"deadbeef", "deadbeef", T::Domain},
        {"10.1.2.3.4", "10.1.2.3.4", T::Domain},
        {"256.1.1.1", "256.1.1.1", T::Domain},
    };
    for (const auto &row : rows) {
        socks5::Address a;
        // Every row starts as a Domain address with port 80, so any change of type or host comes
        // from canonical alone.
        a.type = T::Domain;
        a.domain = row.name;
        a.port = 80;
        const socks5::Address c = socks5::canonical(a);
        EXPECT_EQ(c.type, row.type) << row.name;
        EXPECT_EQ(c.host(), row.canonical) << row.name;
        EXPECT_EQ(c.port, 80) << row.name;
    }
}

TEST(Socks5, UdpHeaderRefusesFragmentsAndShortDatagrams)
{
    using namespace std::string_literals;
    const std::string ok = "\0\0\0\x01\x7f\0\0\x01\x00\x35payload"s;
    const auto h = socks5::parseUdpHeader(reinterpret_cast<const uint8_t *>(ok.data()), ok.size());
    ASSERT_EQ(h.status, socks5::Parse::Ok);
    EXPECT_EQ(ok.substr(h.consumed), "payload");
    // The same datagram with fragment number 1 must be refused, not reassembled.
    const std::string fragment = "\0\0\x01\x01\x7f\0\0\x01\x00\x35payload"s;
    EXPECT_EQ(socks5::parseUdpHeader(reinterpret_cast<const uint8_t *>(fragment.data()), fragment.size()).status,
              socks5::Parse::Bad);
    // Six bytes cannot hold the 10-byte header this datagram needs. A datagram cannot grow, so the
    // answer is Bad rather than NeedMore.
    EXPECT_EQ(socks5::parseUdpHeader(reinterpret_cast<const uint8_t *>(ok.data()), 6).status, socks5::Parse::Bad);
}

// ---- the body of a plain request, and nothing after it ----

TEST(HttpBody, EndsWhereItsFramingSaysHoweverTheBytesAreSplit)
{
    // One framing case: the head that fixes the framing, the bytes that follow it, how many of
    // them are body, and whether framing must fail.
    struct Row {
        const char *name;
        const char *head;
        std::string stream; // the body, then what the client sent behind it
        size_t body;        // bytes of the stream that belong to the body
        bool bad;
    };
    // A pipelined request behind the body. The framer must stop before it in every good row.
    const std::string next = "GET http://other.example/ HTTP/1.1\r\n\r\n";
    // Chunked body length, traced: "5\r\nhello\r\n" is 10, "A;ext=1\r\n" is 9, "0123456789\r\n" is
    // 12, "0\r\n\r\n" is 5, total 36. With bare LF: "3\n" 2 + "abc\n" 4 + "0\n" 2 + "X-Sum: 1\n" 9
    // + "\n" 1 = 18. "gzip, chunked" is framed as chunked because chunked comes last.
    const Row rows[] = {
        {"no_body", "GET http://a/ HTTP/1.1\r\n\r\n", next, 0, false},
        {"zero_length", "POST http://a/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n", next, 0, false},
        {"length", "POST http://a/ HTTP/1.1\r\nContent-Length: 11\r\n\r\n", "hello world" + next, 11, false},
        {"chunked", "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "5\r\nhello\r\nA;ext=1\r\n0123456789\r\n0\r\n\r\n" + next, 36, false},
        {"chunked_trailers_bare_lf", "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         "3\nabc\n0\nX-Sum: 1\n\n" + next, 18, false},
        {"chunk_size_not_hex", "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\n", 0, true},
        {"chunk_without_line_end", "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "2\r\nabX", 0, true},
        {"chunk_size_too_large", "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "1000000000000000\r\n", 0, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string head = row.head;
        // The framer is built from a parsed head, so each head must parse as Ok first.
        const auto request = http::parseRequest(reinterpret_cast<const uint8_t *>(head.data()), head.size());
        ASSERT_EQ(request.status, http::Parse::Ok);
        const auto *bytes = reinterpret_cast<const uint8_t *>(row.stream.data());
        // Whole, one byte at a time, and cut in two at every place.
        for (size_t piece : {row.stream.size(), size_t(1)}) {
            http::BodyFramer framer(request);
            size_t taken = 0;
            // Feeding stops once the framer reports done or bad. take returns how many of the
            // offered bytes were body, which can be fewer than offered.
            for (size_t at = 0; at < row.stream.size() && !framer.done() && !framer.bad(); at += piece)
                taken += framer.take(bytes + at, std::min(piece, row.stream.size() - at));
            EXPECT_EQ(framer.bad(), row.bad) << piece;
            if (!row.bad) {
                EXPECT_TRUE(framer.done()) << piece;
                EXPECT_EQ(taken, row.body) << piece;
            }
        }
        // Only good rows are cut. Each split point from 0 to the full length is tried once.
        for (size_t cut = 0; !row.bad && cut <= row.stream.size(); ++cut) {
            http::BodyFramer framer(request);
            // If the prefix was all body, the rest is offered. If take returned fewer bytes, the
            // body ended inside the prefix and the remainder must not be offered again.
            size_t taken = framer.take(bytes, cut);
            if (taken == cut)
                taken += framer.take(bytes + cut, row.stream.size() - cut);
            EXPECT_EQ(taken, row.body) << cut;
            EXPECT_TRUE(framer.done()) << cut;
        }
    }
}

// ---- HTTP proxy requests ----

namespace {

// n header lines "H0: v", "H1: v", ..., each ending in CRLF, used to hit the header-count limit
// exactly.
std::string repeatedHeaders(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += "H" + std::to_string(i) + ": v\r\n";
    return s;
}

// A head of exactly `size` bytes: one header line padded to fit.
std::string headOfSize(size_t size)
{
    // The request line is 24 bytes and "X: " makes 27. With the closing "\r\n\r\n" the padding is
    // size − 31, so size must be at least 31.
    const std::string start = "GET http://a/ HTTP/1.1\r\nX: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

} // namespace

// Defaults let a refused or incomplete row give only name, head and code. Accepted rows add the
// target and the forwarded head.
struct HttpRow {
    HttpRow(const char *n, std::string h, int r, socks5::AddressType t = socks5::AddressType::Domain,
            const char *ho = "", uint16_t p = 0, std::string f = {})
        : name(n), head(std::move(h)), refusal(r), type(t), host(ho), port(p), forward(std::move(f))
    {
    }
    const char *name;
    std::string head;
    // Any other value is the HTTP status the parser must refuse with, as in the rows: 400, 431 or
    // 505.
    int refusal; // 0: taken, -1: needs more
    socks5::AddressType type;
    const char *host;
    uint16_t port;
    // Empty for CONNECT; the test checks connect against this emptiness.
    std::string forward; // for a plain request, the head the target gets
};

// gtest calls this to print a parameter, so failures show the row name instead of a byte dump.
void PrintTo(const HttpRow &row, std::ostream *os) { *os << row.name; }

class HttpRequests : public ::testing::TestWithParam<HttpRow> {};

TEST_P(HttpRequests, AreTakenRefusedOrWaitedFor)
{
    const HttpRow &row = GetParam();
    // Bytes after the head are the body or the tunnel's payload, never part of the head.
    const std::string bytes = row.head + "tail";
    const auto r = http::parseRequest(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    if (row.refusal == -1) {
        EXPECT_EQ(r.status, http::Parse::NeedMore);
        return;
    }
    if (row.refusal != 0) {
        EXPECT_EQ(r.status, http::Parse::Bad);
        EXPECT_EQ(r.refusal, row.refusal);
        return;
    }
    ASSERT_EQ(r.status, http::Parse::Ok);
    EXPECT_EQ(r.consumed, row.head.size());
    EXPECT_EQ(r.connect, row.forward.empty());
    EXPECT_EQ(r.target.type, row.type);
    EXPECT_EQ(r.target.host(), row.host);
    EXPECT_EQ(r.target.port, row.port);
    EXPECT_EQ(r.forward, row.forward);
    // A head cut anywhere is waited for, never taken or refused.
    for (size_t n = 0; n < row.head.size(); ++n)
        ASSERT_EQ(http::parseRequest(reinterpret_cast<const uint8_t *>(row.head.data()), n).status,
                  http::Parse::NeedMore)
            << n;
}

using T = socks5::AddressType;
// In accepted plain requests the head is rewritten: origin-form path, Host from the target (a
// client "Host: evil" is replaced), and "Connection: close" appended. Connection and
// Proxy-Connection drop the headers they list, but not framing headers. TE, Upgrade, Keep-Alive
// and Proxy-Authorization are dropped. In the size-limit row, substr(24, kMaxHead − 28) is the
// padded "X:" line without its CRLF, placed after the inserted Host line. The last lambda names
// each instance by the row's name.
INSTANTIATE_TEST_SUITE_P(
    Rows, HttpRequests,
    ::testing::Values(
        HttpRow{"connect_v4", "CONNECT 192.0.2.7:443 HTTP/1.1\r\nHost: 192.0.2.7:443\r\n\r\n", 0, T::IPv4, "192.0.2.7", 443},
        HttpRow{"connect_v6", "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\n", 0, T::IPv6, "2001:db8::1", 8443},
        HttpRow{"connect_name_bare_lf", "CONNECT Example.com:65535 HTTP/1.0\n\n", 0, T::Domain, "Example.com", 65535},
        HttpRow{"connect_missing_port", "CONNECT example.com HTTP/1.1\r\n\r\n", 400},
        HttpRow{"connect_empty_port", "CONNECT example.com: HTTP/1.1\r\n\r\n", 400},
        HttpRow{"connect_v6_missing_port", "CONNECT [::1] HTTP/1.1\r\n\r\n", 400},
        HttpRow{"connect_v6_unbracketed", "CONNECT ::1:443 HTTP/1.1\r\n\r\n", 400},
        HttpRow{"connect_v6_zone", "CONNECT [fe80::1%25eth0]:443 HTTP/1.1\r\n\r\n", 400},
        HttpRow{"connect_v6_not_an_address", "CONNECT [example.com]:443 HTTP/1.1\r\n\r\n", 400},
        HttpRow{"connect_port_zero", "CONNECT a:0 HTTP/1.1\r\n\r\n", 400},
        HttpRow{"connect_port_too_big", "CONNECT a:65536 HTTP/1.1\r\n\r\n", 400},
        HttpRow{"connect_port_not_digits", "CONNECT a:44x HTTP/1.1\r\n\r\n", 400},
        HttpRow{"connect_userinfo", "CONNECT user@a:443 HTTP/1.1\r\n\r\n", 400},
        HttpRow{"connect_name_too_long", "CONNECT " + std::string(256, 'a') + ":443 HTTP/1.1\r\n\r\n", 400},
        HttpRow{"absolute_default_port", "GET http://example.com/a/b?c=d HTTP/1.1\r\nAccept: */*\r\n\r\n", 0, T::Domain,
                "example.com", 80, "GET /a/b?c=d HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        HttpRow{"absolute_scheme_case_query_only", "HEAD HTTP://Example.com:8080?x=1 HTTP/1.1\r\n\r\n", 0, T::Domain,
                "Example.com", 8080, "HEAD /?x=1 HTTP/1.1\r\nHost: Example.com:8080\r\nConnection: close\r\n\r\n"},
        HttpRow{"absolute_v6", "GET http://[::1]:81 HTTP/1.0\r\nHost: [::1]:81\r\n\r\n", 0, T::IPv6, "::1", 81,
                "GET / HTTP/1.0\r\nHost: [::1]:81\r\nConnection: close\r\n\r\n"},
        // Framing headers stay even when Connection names them: the body is relayed as it
        // comes. What else Connection names, and this hop's own headers, go.
        HttpRow{"hop_by_hop_removed",
                "POST http://10.0.0.1/u HTTP/1.1\r\nHost: evil\r\nTransfer-Encoding: chunked\r\n"
                "Connection: transfer-encoding, X-A ,host\r\nX-A: 1\r\nx-b: 2\r\nTE: trailers\r\nUpgrade: h2c\r\n"
                "Proxy-Authorization: Basic c2VjcmV0\r\nPROXY-CONNECTION: keep-alive\r\nKeep-Alive: 5\r\n\r\n",
                0, T::IPv4, "10.0.0.1", 80,
                "POST /u HTTP/1.1\r\nHost: 10.0.0.1\r\nTransfer-Encoding: chunked\r\nx-b: 2\r\nConnection: close\r\n\r\n"},
        HttpRow{"proxy_connection_lists_too", "GET http://a/ HTTP/1.1\r\nProxy-Connection: X-C\r\nX-C: 1\r\n\r\n", 0,
                T::Domain, "a", 80, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
        HttpRow{"origin_form", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        HttpRow{"https_scheme", "GET https://a/ HTTP/1.1\r\n\r\n", 400},
        HttpRow{"scheme_only", "GET http:// HTTP/1.1\r\n\r\n", 400},
        HttpRow{"empty_authority", "GET http:///x HTTP/1.1\r\n\r\n", 400},
        HttpRow{"fragment", "GET http://a/#f HTTP/1.1\r\n\r\n", 400},
        HttpRow{"bad_version_text", "GET http://a/ HTTP/1.1x\r\n\r\n", 400},
        HttpRow{"lower_case_version", "GET http://a/ http/1.1\r\n\r\n", 400},
        HttpRow{"version_2", "GET http://a/ HTTP/2.0\r\n\r\n", 505},
        HttpRow{"version_0_9", "GET http://a/ HTTP/0.9\r\n\r\n", 505},
        HttpRow{"no_version", "GET http://a/\r\n\r\n", 400},
        HttpRow{"double_space", "GET  http://a/ HTTP/1.1\r\n\r\n", 400},
        HttpRow{"empty_request_line", "\r\nGET http://a/ HTTP/1.1\r\n\r\n", 400},
        HttpRow{"header_without_colon", "GET http://a/ HTTP/1.1\r\nHost a\r\n\r\n", 400},
        HttpRow{"space_before_colon", "GET http://a/ HTTP/1.1\r\nHost : a\r\n\r\n", 400},
        HttpRow{"folded_header", "GET http://a/ HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
        HttpRow{"nul_in_value", std::string("GET http://a/ HTTP/1.1\r\nA: b\0c\r\n\r\n", 34), 400},
        HttpRow{"bare_cr_in_value", "GET http://a/ HTTP/1.1\r\nA: b\rc\r\n\r\n", 400},
        // A body framed two ways is read one way here and another by the target: refused.
        HttpRow{"length_and_chunked", "POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        HttpRow{"two_lengths", "POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        HttpRow{"length_list_differs", "POST http://a/ HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n", 400},
        HttpRow{"length_signed", "POST http://a/ HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 400},
        HttpRow{"length_too_long", "POST http://a/ HTTP/1.1\r\nContent-Length: 1234567890123456789\r\n\r\n", 400},
        HttpRow{"coding_not_ending_chunked", "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        HttpRow{"same_length_twice", "POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5, 5\r\n\r\n", 0,
                T::Domain, "a", 80,
                "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\ncontent-length: 5, 5\r\nConnection: close\r\n\r\n"},
        // A bad line is refused at once, before the head is complete.
        HttpRow{"garbage_refused_early", "HELLO\r\n", 400},
        HttpRow{"incomplete_head", "GET http://a/ HTTP/1.1\r\nHost: a\r\n", -1},
        HttpRow{"header_lines_at_limit", "GET http://a/ HTTP/1.1\r\n" + repeatedHeaders(100) + "\r\n", 0, T::Domain, "a", 80,
                "GET / HTTP/1.1\r\nHost: a\r\n" + repeatedHeaders(100) + "Connection: close\r\n\r\n"},
        HttpRow{"header_lines_over_limit", "GET http://a/ HTTP/1.1\r\n" + repeatedHeaders(101) + "\r\n", 431},
        HttpRow{"head_at_size_limit", headOfSize(http::kMaxHead), 0, T::Domain, "a", 80,
                "GET / HTTP/1.1\r\nHost: a\r\n" + headOfSize(http::kMaxHead).substr(24, http::kMaxHead - 28)
                    + "\r\nConnection: close\r\n\r\n"},
        HttpRow{"head_over_size_limit", headOfSize(http::kMaxHead + 1), 431}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- configuration values ----

TEST(Config, ReadsTheDocumentAsTheBridgeWritesIt)
{
    // The document mixes types: "udp" and "local_port" are strings, the ports inside
    // client_settings are numbers, and the password holds an escaped quote and backslash.
    const std::string text =
        R"({"password":"p\"w\\","method":"rc4-md5","protocol":"origin","protocol_param":"","obfs":"plain",)"
        R"("obfs_param":"","udp":"true","idle_timeout":30,"connect_timeout":6,"udp_timeout":6,)"
        R"("client_settings":{"server":"node.example","server_port":443,"listen_address":"127.0.0.1",)"
        R"("listen_port":1080,"bind_ifaddress":"192.168.1.20","acl_file":"/app/china-list.acl","log_file":"",)"
        R"("stat_address":"127.0.0.1:1090"},"mode":"tcp_and_udp","local_addr":"127.0.0.1","local_port":"0",)"
        R"("acl_file":"/c/ssr.acl"})";
    // "/c" is passed alongside the text. The expected aclFile below is the top-level "/c/ssr.acl".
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
    // Only numeric hosts are taken: dotted IPv4 or bracketed IPv6, with a port from 1 to 65535. A
    // name, a bare IPv6 address, or an empty, zero or too-large port is refused.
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
    // 100,000 nested empty arrays must give no config.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const auto r = parseConfig(deep, "/c");
    EXPECT_FALSE(r.config);
    // Fifty arrays inside an object, 51 levels in all, must already be refused with an error
    // mentioning "nests".
    const std::string bomb = R"({"password":"x","a":)" + std::string(50, '[') + std::string(50, ']') + "}";
    EXPECT_NE(parseConfig(bomb, "/c").error.find("nests"), std::string::npos);
}

// ---- ciphers ----

TEST(Cipher, KeyIsTheClassicMd5Derivation)
{
    // MD5(pw) || MD5(MD5(pw) || pw), computed apart from OpenSSL.
    const auto key = keyFromPassword("barfoo!", 32);
    // Key bytes as lowercase hex, high nibble first, to compare with the fixed expected text.
    std::string hex;
    for (const uint8_t b : key) {
        static const char *digits = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    EXPECT_EQ(hex, "b3adc47839e047eb228870526dc8fc30b347287ffca3045dcea06b3fdf090acb");
    // A 16-byte key must equal the first 16 bytes of the 32-byte key, because the derivation only
    // appends further digests.
    EXPECT_EQ(keyFromPassword("barfoo!", 16), std::vector<uint8_t>(key.begin(), key.begin() + 16));
}

class CipherStream : public ::testing::TestWithParam<std::string_view> {};

TEST_P(CipherStream, SplittingTheStreamChangesNothingAndDecryptRestores)
{
    // The parameter is a cipher name. It must be known and usable in this build, or the run fails
    // rather than skipping.
    const CipherInfo *method = findCipher(GetParam());
    ASSERT_NE(method, nullptr);
    ASSERT_TRUE(cipherAvailable(*method));
    const auto key = keyFromPassword("split", method->keyLength);
    // A fixed IV, so every stream below produces the same keystream from the same key.
    const std::vector<uint8_t> iv(method->ivLength, 0x42);
    // i·7 truncated to a byte repeats every 256 bytes, so the plaintext is not all zeros.
    std::vector<uint8_t> plain(5000);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = uint8_t(i * 7);

    std::vector<uint8_t> whole = plain;
    StreamCipher one(*method, key, iv.data(), true);
    ASSERT_TRUE(one.ok());
    one.apply(whole.data(), whole.size());
    // Guards against a method that leaves bytes unchanged, which would make every later comparison
    // pass.
    EXPECT_NE(whole, plain);

    // Reads end anywhere: inside a 64-byte block, on its edge, one byte at a time.
    std::vector<uint8_t> pieces = plain;
    StreamCipher split(*method, key, iv.data(), true);
    size_t at = 0;
    // Piece ends fall at 1, 8, 64, 128, 193, 256, 257, 385, 1385 and 1388: on 64-byte edges, one
    // past them and between them. The remaining 3612 bytes follow in one call.
    for (const size_t n : {1, 7, 56, 64, 65, 63, 1, 128, 1000, 3}) {
        split.apply(pieces.data() + at, n);
        at += n;
    }
    split.apply(pieces.data() + at, pieces.size() - at);
    EXPECT_EQ(pieces, whole);

    // Decryption splits at 33, unlike encryption, so keystream position must carry across calls in
    // both directions.
    StreamCipher back(*method, key, iv.data(), false);
    back.apply(pieces.data(), 33);
    back.apply(pieces.data() + 33, pieces.size() - 33);
    EXPECT_EQ(pieces, plain);
}

// Every method that enciphers ("none" passes bytes through by design; tested on its own).
std::vector<std::string_view> enciphering()
{
    auto names = cipherNames();
    std::erase(names, std::string_view("none"));
    return names;
}

// Replaces '-' with '_', since gtest test names may hold only letters, digits and underscores;
// "rc4-md5" becomes "rc4_md5".
INSTANTIATE_TEST_SUITE_P(All, CipherStream, ::testing::ValuesIn(enciphering()), [](const auto &info) {
    std::string n(info.param);
    for (auto &c : n)
        if (c == '-')
            c = '_';
    return n;
});
