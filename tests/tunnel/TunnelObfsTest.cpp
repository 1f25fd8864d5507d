// The obfuscations on their own, client against server over byte pipes cut at any size:
// known answers where the bytes are fixed (seeded randomness, a fixed clock), what each
// sends checked against its definition (CRC-32 and HMAC computed here apart from it),
// and what a node may send that must end the connection (heads and records over the
// limits, forged handshakes, replays), or with "_compatible" pass as plain bytes.
#include "Obfs.h"
#include "Transform.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>

using namespace tarnfly::tunnel;

namespace {

// Every "random" byte from a counter, the clock stopped at 2023-11-14 22:13:20 UTC.
class SeededEntropy : public Entropy {
public:
    void fill(uint8_t *out, size_t length) override
    {
        for (size_t i = 0; i < length; ++i)
            out[i] = uint8_t(next_++ * 37 + 11);
    }
    uint32_t now() override { return clock; }
    uint32_t clock = 1700000000;

private:
    uint32_t next_ = 0;
};

struct End {
    SeededEntropy entropy;
    TransformShared shared;
    TransformContext context;
    std::unique_ptr<Transform> t;
    End(Role role, TransformMaker make, const std::string &obfsParam, const std::string &password = "obfs-pass")
    {
        shared.entropy = &entropy;
        context.role = role;
        context.key = std::vector<uint8_t>(16);
        for (size_t i = 0; i < 16; ++i)
            context.key[i] = uint8_t(password[i % password.size()] + i);
        context.password = password;
        context.obfsParam = obfsParam;
        context.host = "node.example.net";
        context.port = 8388;
        context.ivOut = std::vector<uint8_t>(16, 0x49);
        context.shared = &shared;
        t = make(context);
    }
};

// Feeds `wire` to `to` in pieces of `piece` bytes; what the layer answers on its own goes
// to `reply`. False when the layer refused the bytes.
bool feed(Transform &to, const Bytes &wire, size_t piece, Bytes &got, Bytes &reply)
{
    for (size_t at = 0; at < wire.size(); at += piece) {
        const size_t n = std::min(piece, wire.size() - at);
        bool sendBack = false;
        if (!to.decode(wire.data() + at, n, got, sendBack))
            return false;
        if (sendBack && !to.encode(nullptr, 0, reply))
            return false;
    }
    return true;
}

// Client and server joined by two pipes.
struct Pair {
    End client, server;
    Bytes toServer, toClient, atServer, atClient;
    size_t piece = 1 << 20;
    Pair(TransformMaker make, const std::string &param) : client(Role::Client, make, param), server(Role::Server, make, param) {}

    // Moves bytes both ways until nothing is in flight; false when a side refused.
    bool settle()
    {
        for (int round = 0; round < 16 && (!toServer.empty() || !toClient.empty()); ++round) {
            Bytes w;
            w.swap(toServer);
            if (!feed(*server.t, w, piece, atServer, toClient))
                return false;
            w.clear();
            w.swap(toClient);
            if (!feed(*client.t, w, piece, atClient, toServer))
                return false;
        }
        return true;
    }
    bool clientSends(const Bytes &data) { return client.t->encode(data.data(), data.size(), toServer) && settle(); }
    bool serverSends(const Bytes &data) { return server.t->encode(data.data(), data.size(), toClient) && settle(); }
};

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 31 + seed);
    return b;
}

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

struct ObfsRow {
    const char *name;
    TransformMaker make;
};

const ObfsRow kObfs[] = {
    {"http_simple", obfs::makeHttpSimple},
    {"http_simple_compatible", obfs::makeHttpSimpleCompatible},
    {"http_post", obfs::makeHttpPost},
    {"http_post_compatible", obfs::makeHttpPostCompatible},
    {"random_head", obfs::makeRandomHead},
    {"random_head_compatible", obfs::makeRandomHeadCompatible},
    {"tls1_2_ticket_auth", obfs::makeTlsTicketAuth},
    {"tls1_2_ticket_auth_compatible", obfs::makeTlsTicketAuthCompatible},
};

} // namespace

class ObfsPair : public ::testing::TestWithParam<ObfsRow> {};

TEST_P(ObfsPair, ClientAndServerCarryBothWaysHoweverTheBytesAreCut)
{
    for (const size_t piece : {size_t(1), size_t(7), size_t(1000), size_t(1) << 20}) {
        SCOPED_TRACE(piece);
        // random_head's greetings carry no length: each end takes the first read that comes
        // as the whole of the other's (each is sent in one write, and nothing follows it
        // until answered), so greetings cut into pieces are beyond it.
        if (std::string(GetParam().name).rfind("random_head", 0) == 0 && piece < 1000)
            continue;
        Pair p(GetParam().make, "cdn.example.com");
        p.piece = piece;
        // The first write: an IV and a target header, as the cipher puts them out.
        const Bytes first = pattern(16 + 7 + 200, 1);
        ASSERT_TRUE(p.clientSends(first));
        ASSERT_EQ(p.atServer, first);
        const Bytes answer = pattern(5000, 2);
        ASSERT_TRUE(p.serverSends(answer));
        ASSERT_EQ(p.atClient, answer);
        // Then big writes both ways, records and all.
        const Bytes up = pattern(70000, 3), down = pattern(90000, 4);
        ASSERT_TRUE(p.clientSends(up));
        ASSERT_TRUE(p.serverSends(down));
        Bytes wantServer = first, wantClient = answer;
        wantServer.insert(wantServer.end(), up.begin(), up.end());
        wantClient.insert(wantClient.end(), down.begin(), down.end());
        EXPECT_EQ(p.atServer, wantServer);
        EXPECT_EQ(p.atClient, wantClient);
    }
}

INSTANTIATE_TEST_SUITE_P(All, ObfsPair, ::testing::ValuesIn(kObfs), [](const auto &info) { return std::string(info.param.name); });

// ---- known answers ----

TEST(ObfsHttp, RequestCarriesTheFirstBytesEscapedAndTheCustomHeaders)
{
    End client(Role::Client, obfs::makeHttpSimple, "cdn.example.com#Accept: */*\\nX-Forwarded-For: 10.0.0.1");
    const Bytes first = {0x00, 0x01, 0xfe, 0xff, 'a', 'b', 'c'};
    Bytes out;
    ASSERT_TRUE(client.t->encode(first.data(), first.size(), out));
    EXPECT_EQ(text(out), "GET /%00%01%fe%ff%61%62%63 HTTP/1.1\r\nHost: cdn.example.com:8388\r\n"
                         "Accept: */*\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n");
    // Later writes go as they are.
    out.clear();
    ASSERT_TRUE(client.t->encode(first.data(), first.size(), out));
    EXPECT_EQ(out, first);
}

TEST(ObfsHttp, LongFirstWriteSplitsBetweenLineAndBody)
{
    End client(Role::Client, obfs::makeHttpPost, "a.example.com,b.example.com");
    client.context.port = 80;
    const Bytes first = pattern(400, 9);
    Bytes out;
    ASSERT_TRUE(client.t->encode(first.data(), first.size(), out));
    const std::string head = text(out);
    ASSERT_EQ(head.rfind("POST /%", 0), 0u) << head;
    const size_t escaped = head.find(" HTTP/1.1\r\n") - 6;
    ASSERT_EQ(escaped % 3, 0u);
    const size_t inLine = escaped / 3;
    EXPECT_GE(inLine, 16u + 30u); // the IV and a target header at least
    EXPECT_LE(inLine, 16u + 30u + 64u);
    EXPECT_TRUE(head.find("\r\nHost: a.example.com\r\n") != std::string::npos
                || head.find("\r\nHost: b.example.com\r\n") != std::string::npos)
        << head; // port 80 is not written
    EXPECT_NE(head.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
    const size_t body = head.find("\r\n\r\n") + 4;
    EXPECT_EQ(Bytes(out.begin() + long(body), out.end()), Bytes(first.begin() + long(inLine), first.end()));
}

TEST(ObfsHttp, ServerAnswerIsAFixedHeadWithTheDate)
{
    End server(Role::Server, obfs::makeHttpSimple, "");
    Bytes got, reply;
    const std::string request = "GET /%01%02%03%04%05%06%07%08%09%0a%0b%0c%0d HTTP/1.1\r\nHost: x\r\n\r\nbody";
    ASSERT_TRUE(feed(*server.t, Bytes(request.begin(), request.end()), 1 << 20, got, reply));
    EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 'b', 'o', 'd', 'y'}));
    Bytes out;
    ASSERT_TRUE(server.t->encode(reinterpret_cast<const uint8_t *>("ok"), 2, out));
    EXPECT_EQ(text(out), "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\n"
                         "Date: Tue, 14 Nov 2023 22:13:20 GMT\r\nServer: nginx\r\nVary: Accept-Encoding\r\n\r\nok");
}

TEST(ObfsRandomHead, GreetingEndsInItsCrcAndHoldsTheBytesBackUntilAnswered)
{
    End client(Role::Client, obfs::makeRandomHead, "");
    const Bytes first = pattern(50, 5);
    Bytes out;
    ASSERT_TRUE(client.t->encode(first.data(), first.size(), out));
    ASSERT_GE(out.size(), 8u);
    ASSERT_LE(out.size(), 103u);
    EXPECT_EQ(uint32_t(::crc32(0, out.data(), uInt(out.size()))), 0xffffffffu);
    Bytes more;
    ASSERT_TRUE(client.t->encode(first.data(), 10, more));
    EXPECT_TRUE(more.empty()); // nothing before the node answered
    Bytes got;
    bool sendBack = false;
    const Bytes noise = pattern(30, 6);
    ASSERT_TRUE(client.t->decode(noise.data(), noise.size(), got, sendBack));
    EXPECT_TRUE(sendBack);
    EXPECT_TRUE(got.empty()); // the node's random answer is not payload
    ASSERT_TRUE(client.t->encode(nullptr, 0, more));
    Bytes want = first;
    want.insert(want.end(), first.begin(), first.begin() + 10);
    EXPECT_EQ(more, want);
}

namespace {

Bytes hmac10(const std::vector<uint8_t> &key, const Bytes &id, const uint8_t *data, size_t n)
{
    Bytes k = key;
    k.insert(k.end(), id.begin(), id.end());
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha1(), k.data(), int(k.size()), data, n, d, &len);
    return Bytes(d, d + 10);
}

} // namespace

TEST(ObfsTls, ClientHelloHasTheTimeTheIdItsHmacTheNameAndATicket)
{
    End client(Role::Client, obfs::makeTlsTicketAuth, "cdn.example.com");
    Bytes out;
    ASSERT_TRUE(client.t->encode(reinterpret_cast<const uint8_t *>("data"), 4, out));
    ASSERT_GT(out.size(), 200u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{0x16, 0x03, 0x01}));
    EXPECT_EQ(size_t(out[3] << 8 | out[4]), out.size() - 5); // the hello alone: "data" waits
    EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 7), (Bytes{0x01, 0x00}));
    EXPECT_EQ(Bytes(out.begin() + 9, out.begin() + 11), (Bytes{0x03, 0x03}));
    const uint8_t *random = out.data() + 11;
    EXPECT_EQ(uint32_t(random[0] << 24 | random[1] << 16 | random[2] << 8 | random[3]), 1700000000u);
    ASSERT_EQ(out[43], 0x20);
    const Bytes id(out.begin() + 44, out.begin() + 76);
    EXPECT_EQ(id, client.shared.obfsClientId);
    EXPECT_EQ(Bytes(random + 22, random + 32), hmac10(client.context.key, id, random, 22));
    const std::string all = text(out);
    const std::string sni = std::string("\x00\x00\x00\x14\x00\x12\x00\x00\x0f", 9) + "cdn.example.com";
    EXPECT_NE(all.find(sni), std::string::npos);
    const auto ticket = all.find(std::string("\x00\x23", 2));
    ASSERT_NE(ticket, std::string::npos);
    const size_t ticketLength = size_t(uint8_t(all[ticket + 2]) << 8 | uint8_t(all[ticket + 3]));
    EXPECT_EQ(ticketLength % 16, 0u);
    EXPECT_GE(ticketLength, 128u);
    EXPECT_LE(ticketLength, 384u);
    // The same node presents the same ticket to the same name on the next connection.
    TransformContext second = client.context;
    auto again = obfs::makeTlsTicketAuth(second);
    Bytes out2;
    ASSERT_TRUE(again->encode(nullptr, 0, out2));
    EXPECT_NE(text(out2).find(all.substr(ticket, 4 + ticketLength)), std::string::npos);
}

TEST(ObfsTls, AnAddressIsNotSentAsTheServerName)
{
    End client(Role::Client, obfs::makeTlsTicketAuth, "");
    client.context.host = "192.0.2.10";
    Bytes out;
    ASSERT_TRUE(client.t->encode(nullptr, 0, out));
    EXPECT_NE(text(out).find(std::string("\x00\x00\x00\x05\x00\x03\x00\x00\x00", 9)), std::string::npos);
    EXPECT_EQ(text(out).find("192.0.2.10"), std::string::npos);
}

// ---- what the other end may send ----

struct HostileRow {
    const char *name;
    TransformMaker make;
    Role reader; // whose decode reads the bytes
    std::string param;
    // Builds the bytes; given a peer of the other role that has already said its part.
    std::function<Bytes(Pair &)> bytes;
    bool passesAsPlain; // "_compatible" servers: taken as plain bytes instead of refused
};

class ObfsHostile : public ::testing::TestWithParam<HostileRow> {};

TEST_P(ObfsHostile, IsRefusedOrPassedAsPlainButNeverGrowsWithoutBound)
{
    Pair p(GetParam().make, GetParam().param);
    const Bytes hostile = GetParam().bytes(p);
    End &reader = GetParam().reader == Role::Client ? p.client : p.server;
    Bytes got, reply;
    const bool accepted = feed(*reader.t, hostile, 4096, got, reply);
    if (GetParam().passesAsPlain) {
        EXPECT_TRUE(accepted);
        EXPECT_EQ(got, hostile);
    } else {
        EXPECT_FALSE(accepted);
        EXPECT_LE(got.size(), size_t(100)); // nothing of the refused bytes came through
    }
}

namespace {

// A client that has sent its hello (or request); the bytes a server answers follow.
Bytes clientStarted(Pair &p, Bytes answer)
{
    const Bytes first = pattern(60, 1);
    EXPECT_TRUE(p.client.t->encode(first.data(), first.size(), p.toServer));
    return answer;
}

// A tls server hello that is right, then what follows it.
Bytes tlsEstablished(Pair &p, const Bytes &after)
{
    const Bytes first = pattern(60, 1);
    EXPECT_TRUE(p.client.t->encode(first.data(), first.size(), p.toServer));
    Bytes w;
    w.swap(p.toServer);
    Bytes got, hello;
    EXPECT_TRUE(feed(*p.server.t, w, 1 << 20, got, hello));
    hello.insert(hello.end(), after.begin(), after.end());
    return hello;
}

Bytes record(uint8_t type, size_t n)
{
    Bytes r(5 + n, 'r'); // filled first: g++ 12 warns falsely on growing a short vector
    r[0] = type;
    r[1] = r[2] = 0x03;
    r[3] = uint8_t(n >> 8);
    r[4] = uint8_t(n);
    return r;
}

Bytes str(const std::string &s) { return Bytes(s.begin(), s.end()); }

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Rows, ObfsHostile,
    ::testing::Values(
        HostileRow{"http_answer_head_over_the_limit", obfs::makeHttpSimple, Role::Client, "",
                   [](Pair &p) { return clientStarted(p, str("HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'h'))); }, false},
        HostileRow{"http_answer_not_http", obfs::makeHttpSimple, Role::Client, "",
                   [](Pair &p) { return clientStarted(p, str("SSH-2.0-OpenSSH\r\n\r\n")); }, false},
        HostileRow{"http_request_head_over_the_limit", obfs::makeHttpPost, Role::Server, "",
                   [](Pair &) { return str("POST /%00%01%02%03 HTTP/1.1\r\nX: " + std::string(20000, 'h')); }, false},
        HostileRow{"http_request_for_another_host", obfs::makeHttpSimple, Role::Server, "cdn.example.com",
                   [](Pair &) { return str("GET /%00%01%02%03%04 HTTP/1.1\r\nHost: other.example.com\r\n\r\n0123456789"); },
                   false},
        HostileRow{"http_request_for_another_host_compatible", obfs::makeHttpSimpleCompatible, Role::Server,
                   "cdn.example.com",
                   [](Pair &) { return str("GET /%00%01%02%03%04 HTTP/1.1\r\nHost: other.example.com\r\n\r\n0123456789"); },
                   true},
        HostileRow{"plain_bytes_to_http_compatible", obfs::makeHttpSimpleCompatible, Role::Server, "",
                   [](Pair &) { return pattern(300, 7); }, true},
        HostileRow{"plain_bytes_to_random_head", obfs::makeRandomHead, Role::Server, "",
                   [](Pair &) { return pattern(300, 7); }, false},
        HostileRow{"plain_bytes_to_random_head_compatible", obfs::makeRandomHeadCompatible, Role::Server, "",
                   [](Pair &) { return pattern(300, 7); }, true},
        HostileRow{"plain_bytes_to_tls", obfs::makeTlsTicketAuth, Role::Server, "", [](Pair &) { return pattern(300, 7); },
                   false},
        HostileRow{"plain_bytes_to_tls_compatible", obfs::makeTlsTicketAuthCompatible, Role::Server, "",
                   [](Pair &) { return pattern(300, 7); }, true},
        HostileRow{"tls_server_hello_forged", obfs::makeTlsTicketAuth, Role::Client, "",
                   [](Pair &p) {
                       Bytes b = tlsEstablished(p, {});
                       b[40] ^= 1; // inside the HMAC of the hello's random
                       return b;
                   },
                   false},
        HostileRow{"tls_server_finished_forged", obfs::makeTlsTicketAuth, Role::Client, "",
                   [](Pair &p) {
                       Bytes b = tlsEstablished(p, {});
                       b.back() ^= 1;
                       return b;
                   },
                   false},
        HostileRow{"tls_handshake_over_the_limit", obfs::makeTlsTicketAuth, Role::Client, "",
                   [](Pair &p) {
                       Bytes b = tlsEstablished(p, {});
                       Bytes hello(b.begin(), b.begin() + 5 + (b[3] << 8 | b[4]));
                       for (int i = 0; i < 5; ++i) {
                           const Bytes r = record(0x16, 4000);
                           hello.insert(hello.end(), r.begin(), r.end());
                       }
                       return hello;
                   },
                   false},
        HostileRow{"tls_record_over_the_limit", obfs::makeTlsTicketAuth, Role::Client, "",
                   [](Pair &p) { return tlsEstablished(p, record(0x17, obfs::kMaxTlsRecord + 1)); }, false},
        HostileRow{"tls_alert_instead_of_data", obfs::makeTlsTicketAuth, Role::Client, "",
                   [](Pair &p) { return tlsEstablished(p, record(0x15, 2)); }, false},
        HostileRow{"tls_client_hello_of_another_password", obfs::makeTlsTicketAuth, Role::Server, "",
                   [](Pair &) {
                       End other(Role::Client, obfs::makeTlsTicketAuth, "", "not-the-password");
                       Bytes out;
                       other.t->encode(nullptr, 0, out);
                       return out;
                   },
                   false},
        HostileRow{"tls_client_hello_two_days_old", obfs::makeTlsTicketAuth, Role::Server, "",
                   [](Pair &) {
                       End other(Role::Client, obfs::makeTlsTicketAuth, "");
                       other.entropy.clock -= 2 * 86400;
                       Bytes out;
                       other.t->encode(nullptr, 0, out);
                       return out;
                   },
                   false},
        HostileRow{"tls_client_hello_replayed", obfs::makeTlsTicketAuth, Role::Server, "",
                   [](Pair &p) {
                       Bytes hello;
                       p.client.t->encode(nullptr, 0, hello);
                       Bytes got, reply;
                       EXPECT_TRUE(feed(*p.server.t, hello, 1 << 20, got, reply)); // the first time it is taken
                       // A second connection to the same node (same shared state) sees it again.
                       p.server.t = obfs::makeTlsTicketAuth(p.server.context);
                       return hello;
                   },
                   false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ObfsHeldBack, AClientThatWritesOnWhileTheNodeNeverAnswersIsBounded)
{
    for (const TransformMaker make : {obfs::makeRandomHead, obfs::makeTlsTicketAuth}) {
        End client(Role::Client, make, "");
        const Bytes block = pattern(64 * 1024, 3);
        bool refused = false;
        for (int i = 0; i < 40 && !refused; ++i) {
            Bytes out;
            refused = !client.t->encode(block.data(), block.size(), out);
        }
        EXPECT_TRUE(refused);
    }
}
