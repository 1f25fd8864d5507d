// The AEAD ciphers on their own: known answers with a fixed salt (computed apart from this
// code, with Python's cryptography package), chunks cut at every size, and what a node may
// send that must end the connection: a forged tag, a length over 0x3FFF or zero, a chunk
// that never completes. And "none", which passes bytes through but still has a key.
#include "Aead.h"
#include "CipherStream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace tarnfly::tunnel;

namespace {

// Reads two hex digits at a time; a trailing odd digit is dropped.
std::vector<uint8_t> unhex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Lower-case digits, so results compare directly with the expected strings in the rows below.
std::string hex(const std::vector<uint8_t> &bytes)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Gives bytes 1, 2, 3, ... up to n, a salt that is fixed from run to run, so the sealed output can
// be compared byte for byte.
std::vector<uint8_t> countingSalt(size_t n)
{
    std::vector<uint8_t> salt(n);
    for (size_t i = 0; i < n; ++i)
        salt[i] = uint8_t(i + 1);
    return salt;
}

// gtest refuses '-' in parameter names, so "aes-128-gcm" is reported as "aes_128_gcm".
std::string testName(const ::testing::TestParamInfo<std::string_view> &info)
{
    std::string n(info.param);
    for (auto &c : n)
        if (c == '-')
            c = '_';
    return n;
}

} // namespace

// One row: the method name, the expected subkey for the counting salt, and the whole expected wire
// output, all as lower-case hex.
struct AeadKnownAnswer {
    const char *method;
    const char *subkey;
    const char *wire; // salt 01 02 03 .., then the chunk holding "hello, node"
};

class AeadKnownAnswers : public ::testing::TestWithParam<AeadKnownAnswer> {};

// useSalt pins the salt the sealer would otherwise draw at random; the reading stream gets no salt
// and must take it from the front of the wire.
TEST_P(AeadKnownAnswers, SubkeyAndFirstChunkMatch)
{
    // A null result means the name is not in the table, which fails the row at once rather than
    // crashing later.
    const AeadInfo *method = findAead(GetParam().method);
    ASSERT_NE(method, nullptr);
    ASSERT_TRUE(aeadAvailable(*method));
    const auto key = keyFromPassword("kat-pass", method->keyLength);
    // The salt is as long as the key, so aes-128-gcm has a 16-byte salt and aes-256-gcm a 32-byte
    // one.
    const auto salt = countingSalt(method->keyLength);
    EXPECT_EQ(hex(aeadSubkey(key, salt.data(), salt.size())), GetParam().subkey);

    AeadStream stream(*method, key);
    stream.useSalt(salt);
    const std::string payload = "hello, node";
    std::vector<uint8_t> wire;
    ASSERT_TRUE(stream.seal(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), wire));
    EXPECT_EQ(hex(wire), GetParam().wire);

    // And the node's side reads it back.
    AeadStream node(*method, key);
    std::vector<uint8_t> plain;
    // Ready means the whole chunk has been authenticated and its payload appended to plain.
    EXPECT_EQ(node.open(wire.data(), wire.size(), plain), AeadStream::Opened::Ready);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), payload);
}

// The naming lambda does the same dash-to-underscore replacement as testName, applied to the
// method field of each row.
INSTANTIATE_TEST_SUITE_P(
    Rows, AeadKnownAnswers,
    ::testing::Values(
        AeadKnownAnswer{"aes-128-gcm", "5fdf198b8e5cfc910f8a82a5ec179fc5",
                        "0102030405060708090a0b0c0d0e0f10b977c121770c47bd908dcece460008383aaca7c23fde1035b5361f3a56d6cf"
                        "87b9d0d2ef5f76ce72579f8db127"},
        AeadKnownAnswer{"aes-192-gcm", "39712ad1e1b96a190cc6690d71bae6601c6ba936b071a347",
                        "0102030405060708090a0b0c0d0e0f101112131415161718463862992afdb67b81375cea01c87db156182cb499e6f8"
                        "dcb537d3f8ef784d2bc11c6a436224cc92d72855ed46"},
        AeadKnownAnswer{"aes-256-gcm", "db3a0b5f01ae31a0368626b456475db9c1b65c83fabffb2289187e463a5f528e",
                        "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20da0df606b5f03c7fc18435efcbcd3e"
                        "8cb5f08fed070ffd9a592c588e4bcb212898a2bd976908562bdc821356f1"},
        AeadKnownAnswer{"chacha20-ietf-poly1305", "db3a0b5f01ae31a0368626b456475db9c1b65c83fabffb2289187e463a5f528e",
                        "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20805c8269b956cdde72c55aa44cddc6"
                        "c9e8a41103039c0a7e0bce160c0b877cae3eb183e1f9e1fe69e99a688238"}),
    [](const auto &info) {
        std::string n = info.param.method;
        for (auto &c : n)
            if (c == '-')
                c = '_';
        return n;
    });

// The salt is passed in, so the datagram is deterministic; its layout is salt, then the sealed
// body, then the tag, and sealAeadDatagram returns the total it wrote.
TEST(AeadDatagram, KnownAnswerAndTamperedTagDropped)
{
    const AeadInfo *method = findAead("aes-256-gcm");
    ASSERT_NE(method, nullptr);
    const auto key = keyFromPassword("kat-pass", 32);
    const std::vector<uint8_t> salt(32, 0xa5);
    const std::vector<uint8_t> body = unhex("017f0000010035646e73"); // 127.0.0.1:53 "dns"
    std::vector<uint8_t> out(32 + body.size() + kAeadTag);
    // out is sized for exactly 32 bytes of salt, the body and one tag, so the returned length must
    // fill it exactly.
    ASSERT_EQ(sealAeadDatagram(*method, key, body.data(), body.size(), out.data(), salt.data()), out.size());
    EXPECT_EQ(hex(out), "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a53fcc53c56853cb0507ab6f9ed32da7e3"
                        "f9eabb8f0b41e7fc9382");
    // openAeadDatagram works in place, so it is given a copy and out stays untouched for the
    // tampering loop below.
    std::vector<uint8_t> copy = out;
    // The result is the plaintext length; the plaintext sits right after the 32-byte salt.
    ASSERT_EQ(openAeadDatagram(*method, key, copy.data(), copy.size()), long(body.size()));
    EXPECT_EQ(std::vector<uint8_t>(copy.begin() + 32, copy.begin() + 32 + long(body.size())), body);
    // One bit is flipped at a time: offset 0 changes the salt and so the subkey, offset 33 is the
    // second body byte, and the last byte is in the tag. Each must give -1.
    for (const size_t at : {size_t(0), size_t(33), out.size() - 1}) { // salt, body, tag
        copy = out;
        copy[at] ^= 0x01;
        EXPECT_EQ(openAeadDatagram(*method, key, copy.data(), copy.size()), -1) << at;
    }
    EXPECT_EQ(openAeadDatagram(*method, key, out.data(), 32 + kAeadTag - 1), -1); // shorter than salt and tag
}

// Parameterised by method name, so every AEAD that aeadNames() lists is covered.
class AeadRoundTrip : public ::testing::TestWithParam<std::string_view> {};

// Sends 100000 patterned bytes through two seal calls, then reads them back in pieces that cut
// every part of a chunk.
TEST_P(AeadRoundTrip, ChunksOfAtMost0x3fffReadBackHoweverTheBytesArrive)
{
    const AeadInfo *method = findAead(GetParam());
    ASSERT_NE(method, nullptr);
    ASSERT_TRUE(aeadAvailable(*method));
    const auto key = keyFromPassword("round", method->keyLength);
    std::vector<uint8_t> plain(100000);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = uint8_t(i * 13 + 5);

    AeadStream client(*method, key);
    std::vector<uint8_t> wire;
    // Each seal call makes its own chunks; nothing is carried over into the next call.
    ASSERT_TRUE(client.seal(plain.data(), 40000, wire)); // three chunks: 0x3fff, 0x3fff, the rest
    ASSERT_TRUE(client.seal(plain.data() + 40000, plain.size() - 40000, wire));
    // The first call gives three chunks, and the 60000-byte call gives the rounded-up quotient;
    // with a cap of 0x3fff that is four, so seven in all. Each chunk adds 2 length bytes and two
    // tags.
    const size_t chunks = 3 + (60000 + kAeadMaxPayload - 1) / kAeadMaxPayload;
    EXPECT_EQ(wire.size(), method->keyLength + plain.size() + chunks * (2 + 2 * kAeadTag));

    // The node's side, fed in pieces that end inside the salt, a length, a tag, a payload.
    AeadStream node(*method, key);
    std::vector<uint8_t> back;
    size_t at = 0;
    // Running totals: 1 byte lands inside the salt, the next piece stops one byte short of it, and
    // the 2 after that end one byte into the first encrypted length. The pieces after that end
    // inside its tag, inside the payload, and so on.
    for (const size_t n : {size_t(1), method->keyLength - 2, size_t(2), size_t(9), size_t(30), size_t(16000), size_t(500),
                           size_t(1), size_t(1)}) {
        const auto r = node.open(wire.data() + at, n, back);
        // NeedMore is allowed here; only Failed is wrong, since no piece may be taken as corrupt
        // just because it ends inside a chunk.
        EXPECT_NE(r, AeadStream::Opened::Failed);
        at += n;
    }
    // The rest goes in 4099-byte pieces, a size that never lines up with chunk edges.
    while (at < wire.size()) {
        const size_t n = std::min<size_t>(4099, wire.size() - at);
        ASSERT_NE(node.open(wire.data() + at, n, back), AeadStream::Opened::Failed) << at;
        at += n;
    }
    EXPECT_EQ(back, plain);
}

INSTANTIATE_TEST_SUITE_P(All, AeadRoundTrip, ::testing::ValuesIn(aeadNames()), testName);

// What a node (or someone on the path) may send: each row ends the connection, and
// nothing of a chunk that failed reaches the client.
struct HostileChunk {
    // Used as the test name of the row.
    const char *name;
    // Builds the bytes from the node with the node's own cipher, salted already.
    std::function<void(AeadCipher &, std::vector<uint8_t> &)> build;
};

class AeadHostile : public ::testing::TestWithParam<HostileChunk> {};

namespace {

// Seals one chunk by hand, so declared can differ from payload.size(); this lets hostile rows lie
// about the length. Both seals advance c's nonce, in the same order a real sender uses.
void chunk(AeadCipher &c, std::vector<uint8_t> &wire, uint16_t declared, const std::vector<uint8_t> &payload)
{
    const size_t at = wire.size();
    // One chunk takes 2 length bytes plus a tag, then the payload plus a second tag.
    wire.resize(at + 2 + kAeadTag + payload.size() + kAeadTag);
    uint8_t length[2] = {uint8_t(declared >> 8), uint8_t(declared)};
    ASSERT_TRUE(c.seal(length, 2, wire.data() + at));
    ASSERT_TRUE(c.seal(payload.data(), payload.size(), wire.data() + at + 2 + kAeadTag));
}

} // namespace

// The sealer and the reading stream share key and salt; the salt goes onto the wire as plain bytes
// ahead of the chunks.
TEST_P(AeadHostile, EndsTheConnectionAndGivesNothingOfTheBadChunk)
{
    const AeadInfo *method = findAead("chacha20-ietf-poly1305");
    const auto key = keyFromPassword("hostile", method->keyLength);
    const auto salt = countingSalt(method->keyLength);
    // Only the sealing side is given the salt explicitly; the stream below has to read it from the
    // wire.
    AeadCipher sealer(*method, key, salt.data());
    std::vector<uint8_t> wire(salt);
    chunk(sealer, wire, 5, {'f', 'i', 'r', 's', 't'}); // a good chunk first
    GetParam().build(sealer, wire);

    AeadStream stream(*method, key);
    std::vector<uint8_t> plain;
    // The whole wire goes in at once, so the good chunk and the bad one arrive in the same call.
    const auto r = stream.open(wire.data(), wire.size(), plain);
    EXPECT_EQ(r, AeadStream::Opened::Failed);
    // The good chunk comes first, so its payload is still delivered even though the call as a
    // whole fails.
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "first");
    // Once failed, it stays failed, whatever follows.
    EXPECT_EQ(stream.open(wire.data(), wire.size(), plain), AeadStream::Opened::Failed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AeadHostile,
    ::testing::Values(
        HostileChunk{"tampered_payload_tag",
                     [](AeadCipher &c, std::vector<uint8_t> &w) {
                         // Flipping a bit in the last byte breaks the payload's tag and leaves the
                         // length chunk valid.
                         chunk(c, w, 3, {'b', 'a', 'd'});
                         w.back() ^= 0x80;
                     }},
        HostileChunk{"tampered_length_tag",
                     [](AeadCipher &c, std::vector<uint8_t> &w) {
                         const size_t at = w.size();
                         chunk(c, w, 3, {'b', 'a', 'd'});
                         // at + 2 is the first byte of the length's tag, right after the two
                         // encrypted length bytes.
                         w[at + 2] ^= 0x01;
                     }},
        HostileChunk{"length_over_0x3fff",
                     [](AeadCipher &c, std::vector<uint8_t> &w) { chunk(c, w, 0x4000, std::vector<uint8_t>(0x4000, 'x')); }},
        HostileChunk{"length_with_high_bits", [](AeadCipher &c, std::vector<uint8_t> &w) { chunk(c, w, 0xC003, {'a', 'b', 'c'}); }},
        HostileChunk{"zero_length", [](AeadCipher &c, std::vector<uint8_t> &w) { chunk(c, w, 0, {}); }},
        HostileChunk{"chunk_replayed",
                     [](AeadCipher &, std::vector<uint8_t> &w) {
                         // The first chunk again: its nonce is spent, so its tag cannot match.
                         const std::vector<uint8_t> first(w.begin() + 32, w.end());
                         // By now w holds the salt and the good chunk, so first is that chunk
                         // again, sealed under nonces that have already been used.
                         w.insert(w.end(), first.begin(), first.end());
                     }}),
    [](const auto &info) { return std::string(info.param.name); });

// Any prefix short of a whole chunk must give NeedMore and hand on nothing.
TEST(AeadTruncated, AChunkThatNeverCompletesGivesNothing)
{
    const AeadInfo *method = findAead("aes-128-gcm");
    const auto key = keyFromPassword("cut", method->keyLength);
    AeadStream client(*method, key);
    std::vector<uint8_t> wire;
    const std::vector<uint8_t> payload(3000, 'q');
    ASSERT_TRUE(client.seal(payload.data(), payload.size(), wire));
    // The cuts fall inside the 16-byte salt, right at its end, 2 bytes past it, 18 bytes past it,
    // and one byte before the end of the only chunk.
    for (const size_t cut : {size_t(5), size_t(16), size_t(16 + 2), size_t(16 + 18), wire.size() - 1}) {
        // A fresh stream for each cut, so no state from an earlier prefix carries over.
        AeadStream node(*method, key);
        std::vector<uint8_t> plain;
        EXPECT_EQ(node.open(wire.data(), cut, plain), AeadStream::Opened::NeedMore) << cut;
        EXPECT_TRUE(plain.empty()) << cut; // no unauthenticated byte is handed on
    }
}

// "none" still derives a 16-byte key, has a zero-length IV, and leaves data unchanged in seal,
// open and sealDatagram.
TEST(NoneCipher, PassesBytesThroughWithAKeyForTheProtocol)
{
    const CipherInfo *none = findCipher("none");
    ASSERT_NE(none, nullptr);
    ASSERT_TRUE(cipherAvailable(*none));
    EXPECT_EQ(none->ivLength, 0u);
    EXPECT_EQ(keyFromPassword("p", none->keyLength).size(), 16u);
    const auto key = keyFromPassword("p", none->keyLength);
    CipherStream stream(*none, key);
    ASSERT_TRUE(stream.start());
    std::vector<uint8_t> data = {1, 2, 3, 4};
    // seal and open take the pointer and length by reference and may point them elsewhere, so both
    // are reset before each call.
    uint8_t *p = data.data();
    size_t n = data.size();
    ASSERT_TRUE(stream.seal(p, n));
    EXPECT_EQ(std::vector<uint8_t>(p, p + n), (std::vector<uint8_t>{1, 2, 3, 4}));
    p = data.data();
    n = data.size();
    EXPECT_EQ(stream.open(p, n), CipherStream::Opened::Ready);
    EXPECT_EQ(std::vector<uint8_t>(p, p + n), (std::vector<uint8_t>{1, 2, 3, 4}));
    std::vector<uint8_t> dgram(4);
    // With no IV the datagram is as long as the data: 4 bytes in, 4 bytes out.
    EXPECT_EQ(sealDatagram(*none, key, data.data(), data.size(), dgram.data()), 4u);
    EXPECT_EQ(dgram, data);
}
