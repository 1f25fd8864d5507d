// The ShadowsocksR protocols on their own: byte-for-byte what a node written by others
// sends and expects (known answers made with fixed randomness and a fixed clock), both
// roles through the stream layer at every split, and forged bytes refused.
#include "Cipher.h"
#include "CipherStream.h"
#include "Transform.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <random>

using namespace tarnfly::tunnel;

namespace {

// Every random byte 0x5a and the clock at 1700000000: the same draws give the same bytes
// whatever their order or width.
class FixedEntropy : public Entropy {
public:
    // Every fill writes the same constant, so the encoded bytes do not depend on how a protocol
    // splits its draws into calls.
    void fill(uint8_t *out, size_t length) override { std::memset(out, 0x5a, length); }
    // Whatever a protocol takes from now() is the same on every run, which the digests in the
    // known-answer rows depend on.
    uint32_t now() override { return 1700000000u; }
};

// Real randomness but the clock of the known answers' peer is not needed: seeded, so a
// failing split can be replayed.
class SeededEntropy : public Entropy {
public:
    // The same seed replays the same byte sequence, so a failing seed can be run again with
    // identical randomness.
    explicit SeededEntropy(unsigned seed) : g_(seed) {}
    void fill(uint8_t *out, size_t length) override
    {
        // Each byte keeps the low 8 bits of one 32-bit draw, so a fill of n bytes uses exactly n
        // draws.
        for (size_t i = 0; i < length; ++i)
            out[i] = uint8_t(g_());
    }

private:
    std::mt19937 g_;
};

// Lowercase and high nibble first, two characters per byte: the byte 0x5a gives "5a". The expected
// strings in the rows use the same form.
std::string hex(const uint8_t *data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < length; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// One-shot SHA-256 of the whole buffer as 64 hex characters, so a row can pin a ciphertext of
// thousands of bytes with one short string.
std::string sha256(const Bytes &b)
{
    uint8_t d[32];
    EVP_Digest(b.data(), b.size(), d, nullptr, EVP_sha256(), nullptr);
    return hex(d, 32);
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// An address header and then a request: type byte 3, a length byte 11 that matches the 11
// characters of "example.com", the name, and then port 80 as the two big-endian bytes 0 and 80.
Bytes firstPayload()
{
    Bytes p = {3, 11};
    const Bytes rest = text("example.com");
    p.insert(p.end(), rest.begin(), rest.end());
    p.push_back(0);
    p.push_back(80);
    const Bytes request = text("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n");
    p.insert(p.end(), request.begin(), request.end());
    return p;
}

// 9000 bytes. The pattern repeats every 251 bytes, for example i = 36 gives 252 % 251 = 1, so a
// byte that is lost, repeated or moved at any offset makes the comparison fail.
Bytes secondPayload()
{
    Bytes p(9000);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = uint8_t((i * 7) % 251);
    return p;
}

// 1500 copies of the 7-byte word make 10500 bytes, which is why each r2Length is a little over
// 10500.
Bytes answer()
{
    Bytes a;
    for (int i = 0; i < 1500; ++i) {
        const Bytes w = text("answer-");
        a.insert(a.end(), w.begin(), w.end());
    }
    return a;
}

// One protocol and parameter. For each output the row holds its exact length and a SHA-256 in hex
// instead of the full ciphertext.
struct KatRow {
    const char *protocol;
    const char *param;
    // The flag the node's decode must report. When it is true, the test encodes an empty payload
    // at the node to produce r1.
    bool sendBack;
    size_t c1Length;
    const char *c1;
    // Hex of the first 40 bytes of c1 (80 characters), so a mismatch shows where the header
    // differs and not just that it does.
    const char *c1Head;
    size_t c2Length;
    const char *c2;
    // Length and digest of the node's output for an empty payload. The output stays empty when
    // sendBack is false.
    size_t r1Length;
    const char *r1;
    size_t r2Length;
    const char *r2;
    const char *u1; // a datagram from the client, whole (hex); empty where UDP is not framed
    const char *u2; // the node's answer
};

// One side of a connection as the node and the tunnel set theirs up: the key from
// "pass", the client's IV 0x11.., the node's 0x22.., a node with the user 7 when the
// parameter names one.
struct Side {
    // Owned by the Side. context.shared points here, so the entropy and the user table outlive the
    // layer that reads them.
    TransformShared shared;
    TransformContext context;
    // Built last in the constructor, once context has been filled in.
    std::unique_ptr<Transform> layer;
    Side(const std::string &protocol, const std::string &param, Role role, Entropy &entropy)
    {
        shared.entropy = &entropy;
        // Only the node gets a user table, and only for a non-empty parameter. User 7 with key
        // "userpass" matches the "7:userpass" rows.
        if (role == Role::Server && !param.empty())
            shared.users[7] = "userpass";
        context.role = role;
        // Both roles derive the same 32-byte key from the same password, which is what lets each
        // side read the other.
        context.key = keyFromPassword("pass", 32);
        context.protocolParam = param;
        context.shared = &shared;
        // The client writes with 0x11 and reads with 0x22, and the node does the reverse, so each
        // side's ivIn equals the other's ivOut.
        const Bytes client(16, 0x11), node(16, 0x22);
        context.ivOut = role == Role::Client ? client : node;
        context.ivIn = role == Role::Client ? node : client;
        // The protocol name must be registered under Layer::Protocol, because the lookup result is
        // used directly.
        layer = findTransform(Layer::Protocol, protocol)->make(context);
        // The overhead is known only once the layer exists, so it is filled in after make.
        context.overhead = layer->overhead();
    }
};

// A copy of a with b appended. Neither input is changed.
Bytes join(const Bytes &a, const Bytes &b)
{
    Bytes j = a;
    j.insert(j.end(), b.begin(), b.end());
    return j;
}

// Decodes `wire` cut into pieces of the given sizes (the rest in one piece).
bool decodeSplit(Transform &t, const Bytes &wire, const std::vector<size_t> &cuts, Bytes &out, bool &sendBack)
{
    // Each cut is clamped to what is left, so at never passes wire.size() and the subtraction
    // cannot wrap. With a 100-byte wire and cuts {1,6,30,200}, the pieces are 1, 6, 30 and 63,
    // followed by a final decode of 0 bytes.
    size_t at = 0;
    for (size_t cut : cuts) {
        cut = std::min(cut, wire.size() - at);
        if (!t.decode(wire.data() + at, cut, out, sendBack))
            return false;
        at += cut;
    }
    // The remainder, which can be empty, so decode must accept a zero-length input.
    return t.decode(wire.data() + at, wire.size() - at, out, sendBack);
}

} // namespace

class ProtocolKnownAnswers : public ::testing::TestWithParam<KatRow> {};

TEST_P(ProtocolKnownAnswers, BytesMatchTheReferenceNodeBothWays)
{
    const KatRow &row = GetParam();
    // One stateless FixedEntropy serves both sides, so draws made by one side cannot change what
    // the other side gets.
    FixedEntropy entropy;
    Side client(row.protocol, row.param, Role::Client, entropy);
    Side node(row.protocol, row.param, Role::Server, entropy);

    // What the tunnel sends: the auth header with the target and request, then a payload
    // spanning several frames.
    Bytes c1, c2;
    // The first encode carries the auth header. The second continues the same stream, so c2
    // depends on the state c1 left behind.
    ASSERT_TRUE(client.layer->encode(firstPayload().data(), firstPayload().size(), c1));
    ASSERT_TRUE(client.layer->encode(secondPayload().data(), secondPayload().size(), c2));
    EXPECT_EQ(c1.size(), row.c1Length);
    // The min keeps the hex dump in range for a c1 shorter than 40 bytes.
    EXPECT_EQ(hex(c1.data(), std::min<size_t>(c1.size(), 40)), row.c1Head);
    EXPECT_EQ(sha256(c1), row.c1);
    EXPECT_EQ(c2.size(), row.c2Length);
    EXPECT_EQ(sha256(c2), row.c2);

    // The node reads it back whatever the split, and answers as the reference does.
    Bytes got;
    bool sendBack = false;
    // c1 and c2 are joined, so the split also crosses the boundary between the two encodes. For
    // auth_sha1_v4 the 9378 bytes go in as 1, 6, 30, 200 and 9141.
    ASSERT_TRUE(decodeSplit(*node.layer, join(c1, c2), {1, 6, 30, 200}, got, sendBack));
    EXPECT_EQ(got, join(firstPayload(), secondPayload()));
    EXPECT_EQ(sendBack, row.sendBack);
    Bytes r1, r2;
    // r1 exists only when decode asked for a send-back. It is made by encoding an empty payload,
    // and it comes before the answer.
    if (sendBack) {
        ASSERT_TRUE(node.layer->encode(nullptr, 0, r1));
    }
    // r2 is encoded after r1, so it reflects whatever state the node's outgoing direction kept
    // from r1.
    ASSERT_TRUE(node.layer->encode(answer().data(), answer().size(), r2));
    EXPECT_EQ(r1.size(), row.r1Length);
    EXPECT_EQ(sha256(r1), row.r1);
    EXPECT_EQ(r2.size(), row.r2Length);
    EXPECT_EQ(sha256(r2), row.r2);

    Bytes back;
    bool clientSendBack = false;
    // For the aes128 rows r1 is 431 bytes, so the 3-byte and 1-byte pieces fall inside it and the
    // 4000-byte piece runs from its end into r2.
    ASSERT_TRUE(decodeSplit(*client.layer, join(r1, r2), {3, 1, 4000}, back, clientSendBack));
    EXPECT_EQ(back, answer());
    // The node's reply never asks the client for a send-back.
    EXPECT_FALSE(clientSendBack);

    // Rows with an empty u1 have no datagram check and stop here.
    if (std::string(row.u1).empty())
        return;
    // Datagrams: a fresh pair of sides, as the association has its own.
    Side udpClient(row.protocol, row.param, Role::Client, entropy);
    Side udpNode(row.protocol, row.param, Role::Server, entropy);
    const Bytes datagram = join(Bytes{1, 127, 0, 0, 1, 0, 53}, text("datagram"));
    Bytes d = datagram;
    // encodeDatagram rewrites the buffer in place, so d now holds the framed bytes, and decoding
    // it in place must restore the original datagram.
    ASSERT_TRUE(udpClient.layer->encodeDatagram(d));
    EXPECT_EQ(hex(d.data(), d.size()), row.u1);
    ASSERT_TRUE(udpNode.layer->decodeDatagram(d));
    EXPECT_EQ(d, datagram);
    // The reply is the request with "-reply" appended, so its expected hex differs from u1 in
    // length as well as content.
    Bytes reply = join(datagram, text("-reply"));
    ASSERT_TRUE(udpNode.layer->encodeDatagram(reply));
    EXPECT_EQ(hex(reply.data(), reply.size()), row.u2);
    ASSERT_TRUE(udpClient.layer->decodeDatagram(reply));
    EXPECT_EQ(reply, join(datagram, text("-reply")));
}

// Made by the reference node's own code with the same fixed randomness and clock.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProtocolKnownAnswers,
    ::testing::Values(
    KatRow{"auth_sha1_v4", "", true,
           270, "c683df8fecd261d27b4ee37536edc6b3f5715aad61cfe7a2156f16f83773049f",
           "00a05d1a7d975b5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a",
           9108, "e525ec1dff0fd72dfe20b54cad2dfc059a1c96bbea14d18f00b56cfbe0e8fe1a",
           99, "3f58642021407ed9ab38ef2e346a57805273a9239d82194f5bd09abeda6c30f6",
           10518, "11d44b8b51cceb17d435fd107491f8abcc1d09c3862dc5715298064d7f2636bc",
           "",
           ""},
    KatRow{"auth_sha1_v4", "7:userpass", true,
           270, "c683df8fecd261d27b4ee37536edc6b3f5715aad61cfe7a2156f16f83773049f",
           "00a05d1a7d975b5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a",
           9108, "e525ec1dff0fd72dfe20b54cad2dfc059a1c96bbea14d18f00b56cfbe0e8fe1a",
           99, "3f58642021407ed9ab38ef2e346a57805273a9239d82194f5bd09abeda6c30f6",
           10518, "11d44b8b51cceb17d435fd107491f8abcc1d09c3862dc5715298064d7f2636bc",
           "",
           ""},
    KatRow{"auth_aes128_md5", "", true,
           1117, "f85a184861d610f2889812704a79652a4ce466f7908535ba33d4b6852382e736",
           "5a484cd055e04f5a5a5a5af69f99e914d35e25caf3697e205ad0eb66fd19615a5a5a5a5a5a5a5a5a",
           9204, "e7633f3e75c8bc6bfd1bf8c7a1e36164aabcbe82fe4e6f7580f399002c34fecc",
           431, "19f7cff93e673bb3fc388b7a6359020345f45c80f363e26ba3bdd0b991ca0749",
           10692, "d2113bcedc263d5b0c752849ac0d5b5a479bb11533f49c5d5c351f2604410dfa",
           "017f0000010035646174616772616d5a5a5a5a88af29ef",
           "017f0000010035646174616772616d2d7265706c79d32aa22c"},
    KatRow{"auth_aes128_md5", "7:userpass", true,
           1117, "cbeee0882b64029847b3d79de28df54d5608c2539107b0a3a44030cad9db35d5",
           "5a484cd055e04f070000007ff590862caef8d0bd6d83e0703dd7d9cc09ad005a5a5a5a5a5a5a5a5a",
           9204, "b0ccf19bee1736f95fa5ca47dadcb7e383566c9624a46d2921ecb846014de470",
           431, "9b354e81762a63217806342ec37efb7525a0420ddbd097b7fafb1e8543fac531",
           10692, "06e471517c6032b437696d5f469d711a4cd3375db608693468abedcd724923b3",
           "",
           ""},
    KatRow{"auth_aes128_sha1", "", true,
           1117, "27775b5619d85d051345200a529f36589cd621c9f6752984f383c8de63e2d0de",
           "5a02e0144efafd5a5a5a5a82f4755f18f5f4cab96340c3a0c47b6dfd619a955a5a5a5a5a5a5a5a5a",
           9204, "ff2aaeca797ba126ad68a1d2c8a1ae7e3adeab5d1bfc397b0ce749cf9004f69f",
           431, "cd92490456a5a77c1d1611876b46556253739720b49bea96b131e5f961c59d54",
           10692, "0d331dd355f4565016c3b7935a59f2736be96aa51595df04369a464041dd163a",
           "017f0000010035646174616772616d5a5a5a5a2c899a00",
           "017f0000010035646174616772616d2d7265706c79b3619efe"},
    KatRow{"auth_aes128_sha1", "7:userpass", true,
           1117, "358baeca91fbd1c85a307b3cc944c6466fa5a2a1f5c60b67828a47c0742f07a5",
           "5a02e0144efafd07000000ba9a1090f7e86249d2bd24a5f1cdff23e61b7b7a5a5a5a5a5a5a5a5a5a",
           9204, "b4db6496daab6720ea0616a8c2769fc57e904a0b7bc58b57514fee9f4c38b1d0",
           431, "afb2e17ce33260bee9e4e9be4bbc06b462f8d6c3e129e1d7571ea31e34d300b9",
           10692, "9883646aa60943b1d9152fd56d792e40b3d255751ce9a4cbfd35dee91c265219",
           "",
           ""},
    KatRow{"auth_chain_a", "", true,
           1157, "0fb3c02cc1d2cf640fed96b7d1d6c4f0cdd0b6bf99a937d84cd586b468393baa",
           "5a5a5a5ae850b33b92192747d57bc6f13a8e668aa437da27d2d5440492de4f6ba9ac19da34cd5a5a",
           9305, "20090d40b89c3bea59b26cd70010762874c13db8deaa88c9299a97cc94c2ffec",
           851, "e38e289baf17ae99c5afa2f20cb3c05904d1ffdbac4c58e1c9f54a7c67783a1d",
           11056, "4ba747771e833086530f4701f3de06aeeef1a3d36705c46bd86fcc0afd1180b4",
           "573f3fbad354a8765ddce6220a26575a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5ae6eb7306b9",
           "2c357b09eadbcc3defab2f894e394cc89e35d17dd25a5a5a5a5a5a5a5a5a5a5a5a5a5a5a50"},
    KatRow{"auth_chain_a", "7:userpass", true,
           454, "535bca76c9c1c8c6668eeb1efe1c8bb35e58e8522c85bb5fe8f8d72bcaed2849",
           "5a5a5a5ae850b33b9219274788219cabc0c885ef95abca8fc01123ef93b1ef254524d8fd34cd5a5a",
           9224, "1066f150837f626cc14fdef09c80bd9c651c35eccc2dbe2693f597da9f5e719d",
           684, "231db659612d6b79a48fa944b27b2a60020567aad32f28b7540b47bbbe55101b",
           11474, "fdd6676c181832d60df50e19d6824fb8e6974cb4027d8d71fa374c1bd858abb2",
           "",
           ""},
    KatRow{"auth_chain_b", "", true,
           1642, "5530fc6f24e18f85717b031c722d9c64b0ba9a476913fd7d45a6e207c9fe33c8",
           "5a5a5a5ae850b33b92192747d57bc6f1c7add74270d57fbd6ce680c0fa9a613be6f011de34cd5a5a",
           9428, "a85d27c73d046fdee151bfcdcbe53e69b435b7a4b4dab5e8fb80eb6fe76ef46e",
           1016, "a575f11a587cff52f4b6757dbea951c83e791eea94be56f2c228f390cb67bd26",
           10965, "fd751f36b0604f04c397beb356b7a62049edbc08565322cee30dfaad65acdf98",
           "573f3fbad354a8765ddce6220a26575a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5ae6eb7306b9",
           "2c357b09eadbcc3defab2f894e394cc89e35d17dd25a5a5a5a5a5a5a5a5a5a5a5a5a5a5a50"},
    KatRow{"auth_chain_b", "7:userpass", true,
           1995, "fcc026b00b1d5035ada39107deeb32e82996e9e7146d816f32f8e44cceb75713",
           "5a5a5a5ae850b33b9219274788219cabaa39ef516fe6d6fdfd921bad7cd8b105465386d334cd5a5a",
           9016, "2171348855b6843b657385c6ca0ce70ef77467211e187c42dba7665811950cec",
           745, "165fcb4d4a525f3fac86aa099cc8d819d4ce434b5b408d159a9a61a88c126b6f",
           10612, "ed48fb31b5ad2cc478527f125e13d7fb5e8ae3427cdb4cf62c31327182d658b5",
           "",
           ""}));

// Parameterised by protocol name only, with an empty parameter, so no user table is involved.
class ProtocolForgery : public ::testing::TestWithParam<const char *> {};

// A byte changed anywhere in what the tunnel sent never reaches the target as if sent:
// the node refuses it, or delivers only what came before the change.
TEST_P(ProtocolForgery, AChangedByteIsRefused)
{
    FixedEntropy entropy;
    Side client(GetParam(), "", Role::Client, entropy);
    Bytes wire;
    const Bytes payload = join(firstPayload(), secondPayload());
    // One encode of both payloads together, so the wire holds the auth header and the data frames
    // that follow it.
    ASSERT_TRUE(client.layer->encode(payload.data(), payload.size(), wire));
    // The step is 1 + i/8: every byte up to 8 is tried, then 10, 12, 14, 16, 19, 22, 25, 29 and so
    // on. Probes are dense at the header and sparser deeper into the wire.
    for (size_t i = 0; i < wire.size(); i += 1 + i / 8) {
        // A fresh node with its own shared state for each probe, so neither stream state nor
        // replay memory from earlier probes carries over.
        Side node(GetParam(), "", Role::Server, entropy);
        Bytes forged = wire;
        // Flips a single bit in one byte.
        forged[i] ^= 0x04;
        Bytes out;
        bool sendBack = false;
        const bool ok = node.layer->decode(forged.data(), forged.size(), out, sendBack);
        // Passes if decode fails, or if it delivers less than the whole payload.
        EXPECT_TRUE(!ok || out.size() < payload.size()) << "byte " << i;
        // Whatever was delivered must match the start of the payload. An empty output passes
        // trivially.
        EXPECT_TRUE(std::equal(out.begin(), out.end(), payload.begin())) << "byte " << i;
    }
}

// A replayed first frame (the same client and connection id) is refused by the node.
TEST_P(ProtocolForgery, AReplayedConnectionIsRefused)
{
    FixedEntropy entropy;
    Side client(GetParam(), "", Role::Client, entropy);
    Bytes wire;
    ASSERT_TRUE(client.layer->encode(firstPayload().data(), firstPayload().size(), wire));
    // The replay memory lives in this one TransformShared, which both attempts use. It needs
    // entropy here because Side sets entropy only on its own shared.
    TransformShared nodeState;
    nodeState.entropy = &entropy;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Side node(GetParam(), "", Role::Server, entropy);
        // Both attempts point at the same nodeState. The second decode is expected to fail only
        // because the first one left its record there.
        node.context.shared = &nodeState;
        Bytes out;
        bool sendBack = false;
        const bool ok = node.layer->decode(wire.data(), wire.size(), out, sendBack);
        // The first attempt is accepted and the identical second attempt is refused.
        EXPECT_EQ(ok, attempt == 0) << "attempt " << attempt;
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolForgery,
                         ::testing::Values("auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a",
                                           "auth_chain_b"));

// A protocol, its parameter, and the stream cipher method the two sides share.
struct StreamRow {
    const char *protocol;
    const char *param;
    const char *method;
};

class ProtocolStream : public ::testing::TestWithParam<StreamRow> {};

// Client and node streams (cipher and protocol) carry both ways whatever the reads'
// sizes, with real randomness; datagrams too.
TEST_P(ProtocolStream, BothRolesCarryEveryByteAtAnySplit)
{
    const StreamRow &row = GetParam();
    std::string error;
    NodeSetup clientSetup, nodeSetup;
    // The client alone gets the row's parameter. The node is set up with an empty one and takes
    // its user from the table filled in below.
    ASSERT_TRUE(NodeSetup::make(clientSetup, row.method, "s3cret", row.protocol, row.param, "plain", "", "127.0.0.1", 8388,
                               error))
        << error;
    ASSERT_TRUE(NodeSetup::make(nodeSetup, row.method, "s3cret", row.protocol, "", "plain", "", "127.0.0.1", 8388, error));
    uint32_t id = 0;
    std::string userKey;
    // parseUser rejects an empty parameter, so the rows without a user leave the node with no user
    // table.
    if (parseUser(row.param, id, userKey))
        nodeSetup.shared->users[id] = userKey;
    // Each seed builds new streams from the same setups, so no cipher or protocol state crosses
    // seeds.
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SeededEntropy entropy(seed);
        // Both roles share one SeededEntropy, which is a local of this iteration. The pointers are
        // cleared at the end of the iteration so the setups never keep a pointer to it once it is
        // gone.
        clientSetup.shared->entropy = &entropy;
        nodeSetup.shared->entropy = &entropy;
        CipherStream client(clientSetup, Role::Client), node(nodeSetup, Role::Server);
        ASSERT_TRUE(client.start());
        // Seeded like the entropy, so a failing seed also replays the same chunk sizes and read
        // splits.
        std::mt19937 cuts(seed);
        Bytes sent, received, toNode;
        for (int i = 0; i < 12; ++i) {
            Bytes chunk = secondPayload();
            // The first write is 1 to 40 bytes, so the auth header has to carry a small first
            // payload. Later writes are up to 20000 bytes, and resizing past 9000 pads with zeros.
            // chunk[0] records the chunk's order.
            chunk.resize(1 + cuts() % (i == 0 ? 40 : 20000));
            chunk[0] = uint8_t(i);
            sent.insert(sent.end(), chunk.begin(), chunk.end());
            uint8_t *wire = chunk.data();
            size_t n = chunk.size();
            // seal works through the pointer and the length, which it may replace, so the output
            // is read from wire and n rather than from chunk.
            ASSERT_TRUE(client.seal(wire, n));
            toNode.insert(toNode.end(), wire, wire + n);
        }
        size_t at = 0;
        while (at < toNode.size()) {
            Bytes piece(toNode.begin() + ptrdiff_t(at),
                        toNode.begin() + ptrdiff_t(std::min(toNode.size(), at + 1 + cuts() % 3000)));
            at += piece.size();
            uint8_t *data = piece.data();
            size_t n = piece.size();
            // Ready means data and n now hold plaintext. Any other result that is not Failed means
            // nothing was delivered for this piece.
            const auto opened = node.open(data, n);
            ASSERT_NE(opened, CipherStream::Opened::Failed) << "seed " << seed << " at " << at;
            if (opened == CipherStream::Opened::Ready)
                received.insert(received.end(), data, data + n);
        }
        EXPECT_EQ(received, sent) << "seed " << seed;

        // The node's acknowledgement, if its protocol has one, then an answer.
        Bytes toClient = node.takeReply();
        Bytes answerBytes = answer();
        uint8_t *wire = answerBytes.data();
        size_t n = answerBytes.size();
        ASSERT_TRUE(node.seal(wire, n));
        toClient.insert(toClient.end(), wire, wire + n);
        Bytes back;
        for (size_t i = 0; i < toClient.size();) {
            Bytes piece(toClient.begin() + ptrdiff_t(i),
                        toClient.begin() + ptrdiff_t(std::min(toClient.size(), i + 1 + cuts() % 700)));
            i += piece.size();
            uint8_t *data = piece.data();
            size_t m = piece.size();
            const auto opened = client.open(data, m);
            ASSERT_NE(opened, CipherStream::Opened::Failed) << "seed " << seed;
            if (opened == CipherStream::Opened::Ready)
                back.insert(back.end(), data, data + m);
        }
        EXPECT_EQ(back, answer()) << "seed " << seed;

        DatagramCodec clientUdp(clientSetup, Role::Client), nodeUdp(nodeSetup, Role::Server);
        const Bytes datagram = join(Bytes{1, 127, 0, 0, 1, 0, 53}, secondPayload());
        // Room for 600 bytes beyond the plaintext, for whatever the seal adds.
        Bytes sealed(datagram.size() + 600);
        // Seals the first 1000 + seed bytes, which is 1001 to 1004 over the four seeds. A result
        // of 0 is a failure.
        const size_t length = clientUdp.seal(datagram.data(), 1000 + seed, sealed.data(), sealed.size());
        ASSERT_GT(length, 0u);
        uint8_t *plain = nullptr;
        size_t plainLength = 0;
        // open hands back a pointer and a length for the plaintext rather than filling a Bytes.
        ASSERT_TRUE(nodeUdp.open(sealed.data(), length, plain, plainLength));
        EXPECT_EQ(Bytes(plain, plain + plainLength), Bytes(datagram.begin(), datagram.begin() + 1000 + seed));
        // The node's reply reuses the sealed buffer and carries the first 500 bytes of the
        // datagram.
        const size_t replyLength = nodeUdp.seal(datagram.data(), 500, sealed.data(), sealed.size());
        ASSERT_GT(replyLength, 0u);
        ASSERT_TRUE(clientUdp.open(sealed.data(), replyLength, plain, plainLength));
        EXPECT_EQ(Bytes(plain, plain + plainLength), Bytes(datagram.begin(), datagram.begin() + 500));
        clientSetup.shared->entropy = nullptr;
        nodeSetup.shared->entropy = nullptr;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProtocolStream,
    ::testing::Values(StreamRow{"origin", "", "aes-256-cfb"}, StreamRow{"auth_sha1_v4", "", "aes-128-ctr"},
                      StreamRow{"auth_aes128_md5", "", "aes-256-cfb"}, StreamRow{"auth_aes128_md5", "12:alice", "rc4-md5"},
                      StreamRow{"auth_aes128_sha1", "", "chacha20-ietf"},
                      StreamRow{"auth_aes128_sha1", "99:bob:with:colons", "salsa20"},
                      StreamRow{"auth_chain_a", "", "chacha20"}, StreamRow{"auth_chain_a", "5:carol", "aes-128-cfb"},
                      StreamRow{"auth_chain_b", "", "aes-256-ctr"}, StreamRow{"auth_chain_b", "3:dave", "bf-cfb"}));

TEST(ProtocolParam, UserFormIsIdColonKey)
{
    uint32_t id = 0;
    std::string key;
    EXPECT_TRUE(parseUser("7:userpass", id, key));
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(key, "userpass");
    // The largest uint32 is accepted, and the key keeps its own colon.
    EXPECT_TRUE(parseUser("4294967295:a:b", id, key));
    EXPECT_EQ(id, 4294967295u);
    EXPECT_EQ(key, "a:b");
    // Refused in turn: empty input, no colon, empty id, non-digit id, 2^32 which overflows uint32,
    // a sign, and a space before the colon.
    for (const char *not_a_user : {"", "64", ":key", "x:key", "4294967296:key", "-1:key", "7 :key"})
        EXPECT_FALSE(parseUser(not_a_user, id, key)) << not_a_user;
}

namespace {

// An obfs with a handshake, the shape tls1.2_ticket_auth has: the client's first write
// goes out as a "hello" while its payload waits; the node answers "ready" to it; the
// client's answer to that (asked for by sendBack) releases the payload. Frames are
// [length (1 byte), bytes].
class HandshakeObfs final : public Transform {
public:
    explicit HandshakeObfs(TransformContext &c) : role_(c.role) {}
    bool encode(const uint8_t *data, size_t length, Bytes &out) override
    {
        // Every write is held first, so payload sent before the handshake ends is not lost but
        // released later.
        held_.insert(held_.end(), data, data + length);
        if (role_ == Role::Client && state_ == 0) {
            frame(text("hello"), out);
            state_ = 1;
            return true;
        }
        if (role_ == Role::Client && state_ == 1)
            return true; // still waiting for "ready"
        // Frames are at most 200 bytes because the length prefix is a single byte. For example,
        // 450 held bytes go out as 200, 200 and 50.
        for (size_t at = 0; at < held_.size(); at += 200)
            frame(Bytes(held_.begin() + ptrdiff_t(at), held_.begin() + ptrdiff_t(std::min(held_.size(), at + 200))),
                  out);
        held_.clear();
        return true;
    }
    bool decode(const uint8_t *data, size_t length, Bytes &out, bool &sendBack) override
    {
        in_.insert(in_.end(), data, data + length);
        // Loops while a whole frame, meaning a length byte plus that many bytes, is buffered. A
        // partial frame waits in in_ for the next call.
        while (!in_.empty() && in_.size() >= size_t(in_[0]) + 1) {
            const Bytes body(in_.begin() + 1, in_.begin() + 1 + in_[0]);
            in_.erase(in_.begin(), in_.begin() + 1 + in_[0]);
            // The client's "ready" moves it to state 2, and sendBack asks the caller for an
            // encode, which flushes the held payload.
            if (role_ == Role::Client && state_ == 1) {
                if (body != text("ready"))
                    return false;
                state_ = 2;
                sendBack = true;
            } else if (role_ == Role::Server && state_ == 0) {
                if (body != text("hello"))
                    return false;
                state_ = 2;
                frame(text("ready"), greeting_);
                sendBack = true;
            } else {
                // Every other frame is payload and is passed on unchanged.
                out.insert(out.end(), body.begin(), body.end());
            }
        }
        return true;
    }
    // Public so the node-side wrapper can drain it in front of its own output.
    Bytes greeting_;

private:
    // The size is stored in one byte, so a body must be at most 255 bytes. Callers pass at most
    // 200.
    static void frame(const Bytes &b, Bytes &out)
    {
        out.push_back(uint8_t(b.size()));
        out.insert(out.end(), b.begin(), b.end());
    }
    Role role_;
    // 0 at the start, 1 once the client has sent "hello" and waits, 2 once the handshake is done
    // on either side.
    int state_ = 0;
    Bytes held_, in_;
};

// The node's "ready" must precede anything else it sends: its encode of the empty answer
// gives the greeting.
class HandshakeObfsNode final : public Transform {
public:
    explicit HandshakeObfsNode(TransformContext &c) : inner_(c) {}
    bool encode(const uint8_t *data, size_t length, Bytes &out) override
    {
        // The greeting is emitted before any encoded data and then cleared, so it goes out only
        // once.
        out.insert(out.end(), inner_.greeting_.begin(), inner_.greeting_.end());
        inner_.greeting_.clear();
        return inner_.encode(data, length, out);
    }
    bool decode(const uint8_t *data, size_t length, Bytes &out, bool &sendBack) override
    {
        return inner_.decode(data, length, out, sendBack);
    }

private:
    HandshakeObfs inner_;
};

std::unique_ptr<Transform> makeHandshakeObfs(TransformContext &c)
{
    // Only the node is wrapped, because only the node has to put its greeting in front of its
    // first output.
    if (c.role == Role::Server)
        return std::make_unique<HandshakeObfsNode>(c);
    return std::make_unique<HandshakeObfs>(c);
}

} // namespace

// An obfs plugs in as the outermost layer: it sees the IV and the protocol's frames
// enciphered, its handshake answers travel as the stream's replies (to the wire as they
// are, before anything sealed later), and the payload arrives whole at both ends.
TEST(StreamLayers, AnObfsHandshakeIsAnsweredThroughTheReplies)
{
    // A kind registered by hand on Layer::Obfs, which the setup points to directly.
    const TransformKind obfs{"test-handshake", Layer::Obfs, &makeHandshakeObfs};
    for (const char *protocol : {"origin", "auth_aes128_sha1", "auth_chain_b"}) {
        SCOPED_TRACE(protocol);
        std::string error;
        NodeSetup setup;
        ASSERT_TRUE(NodeSetup::make(setup, "chacha20-ietf", "pw", protocol, "", "plain", "", "h", 1, error)) << error;
        // One setup serves both roles, so client and node share the key, the protocol and this
        // obfs.
        setup.obfs = &obfs;
        CipherStream client(setup, Role::Client), node(setup, Role::Server);
        ASSERT_TRUE(client.start());
        const Bytes request = join(firstPayload(), secondPayload());
        Bytes copy = request;
        uint8_t *wire = copy.data();
        size_t n = copy.size();
        ASSERT_TRUE(client.seal(wire, n));
        const Bytes hello(wire, wire + n);
        // Six bytes, the length 5 and "hello", with no IV or protocol bytes, because the obfs
        // holds everything beneath it.
        EXPECT_EQ(hello, join(Bytes{5}, text("hello"))) << "the payload waits for the handshake";

        // The node reads the hello and answers "ready" (a reply, nothing for the target).
        Bytes helloCopy = hello;
        uint8_t *data = helloCopy.data();
        n = helloCopy.size();
        ASSERT_NE(node.open(data, n), CipherStream::Opened::Failed);
        // Nothing reaches the target yet: all the node has to give is its reply.
        EXPECT_EQ(n, 0u);
        ASSERT_TRUE(node.hasReply());
        Bytes ready = node.takeReply();
        // Only the leading frame is checked, since the reply may carry more after it.
        EXPECT_EQ(Bytes(ready.begin(), ready.begin() + 6), join(Bytes{5}, text("ready")));

        // The client reads it; its reply releases the request, IV and all.
        data = ready.data();
        n = ready.size();
        ASSERT_NE(client.open(data, n), CipherStream::Opened::Failed);
        ASSERT_TRUE(client.hasReply());
        Bytes released = client.takeReply();
        data = released.data();
        n = released.size();
        Bytes got;
        const auto opened = node.open(data, n);
        // A single open of the released bytes is enough to yield the whole request.
        ASSERT_EQ(opened, CipherStream::Opened::Ready);
        got.insert(got.end(), data, data + n);
        EXPECT_EQ(got, request);

        // And the node's answer comes back through every layer (its protocol's
        // acknowledgement first, where it has one).
        Bytes toClient = node.takeReply();
        Bytes a = answer();
        wire = a.data();
        n = a.size();
        ASSERT_TRUE(node.seal(wire, n));
        toClient.insert(toClient.end(), wire, wire + n);
        data = toClient.data();
        n = toClient.size();
        // All of the node's bytes are opened in one piece this time.
        ASSERT_EQ(client.open(data, n), CipherStream::Opened::Ready);
        EXPECT_EQ(Bytes(data, data + n), answer());
    }
}
