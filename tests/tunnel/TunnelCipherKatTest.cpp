// Known answers for the stream ciphers' fast paths: published vectors, and byte-for-byte
// agreement with a second implementation (libsodium for ChaCha20, OpenSSL's own CFB mode
// for CFB decryption) however the stream is cut into calls.
#include "Cipher.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <random>
#include <string>

using namespace tarnfly::tunnel;

namespace {

// Reads two hex digits at a time; a trailing odd digit is dropped.
std::vector<uint8_t> hex(const std::string &text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Consecutive byte values from `from`, wrapping after 255.
std::vector<uint8_t> sequence(size_t n, uint8_t from = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(from + i);
    return v;
}

// Cuts of every kind: single bytes, block edges and across them, more than one internal
// chunk at once.
std::vector<size_t> cuts(size_t total, unsigned seed)
{
    // The fixed sizes are used in order until one would overrun total, and the first that does
    // ends that list. The rest is split into random sizes from 1 to 3000, and the seed makes them
    // repeat from run to run.
    std::vector<size_t> out;
    std::mt19937 random(seed);
    // Sizes on either side of 16-byte blocks, plus 16384 and 16385, and a 40000 that spans several
    // internal chunks in a single call.
    const size_t fixed[] = {1, 15, 16, 17, 7, 8, 9, 64, 1, 40000, 3, 16384, 16385, 5};
    size_t at = 0;
    for (const size_t n : fixed) {
        if (at + n > total)
            break;
        out.push_back(n);
        at += n;
    }
    while (at < total) {
        const size_t n = std::min<size_t>(total - at, 1 + random() % 3000);
        out.push_back(n);
        at += n;
    }
    return out;
}

// Applies the cipher in place, piece after piece; the final check makes sure the pieces covered
// all of data.
void applyInPieces(StreamCipher &c, std::vector<uint8_t> &data, const std::vector<size_t> &pieces)
{
    size_t at = 0;
    for (const size_t n : pieces) {
        ASSERT_TRUE(c.apply(data.data() + at, n));
        at += n;
    }
    ASSERT_EQ(at, data.size());
}

} // namespace

// The key is bytes 0..31; the 30-byte first call ends inside block 0, so the state has to carry
// across the cut.
TEST(CipherKnownAnswers, ChachaIetfMatchesRfc8439)
{
    // RFC 8439 2.4.2: the encryption starts at block 1, so block 0's 64 bytes go first.
    const CipherInfo *m = findCipher("chacha20-ietf");
    ASSERT_NE(m, nullptr);
    const auto key = sequence(32);
    const auto nonce = hex("000000000000004a00000000");
    const std::string text = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                             "future, sunscreen would be it.";
    std::vector<uint8_t> data(64, 0);
    data.insert(data.end(), text.begin(), text.end());
    StreamCipher c(*m, key, nonce.data(), true);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.apply(data.data(), 30));
    ASSERT_TRUE(c.apply(data.data() + 30, data.size() - 30));
    const auto expected = hex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd"
                              "62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf80681"
                              "8ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
    // Only the bytes after the 64-byte block-0 prefix are compared with the vector.
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 64, data.end()), expected);
}

TEST(CipherKnownAnswers, BothChachasAgreeWithLibsodiumHoweverCut)
{
    // sodium_init returns a negative value on failure; 0 and 1 both mean it is ready.
    ASSERT_GE(sodium_init(), 0);
    for (const char *name : {"chacha20", "chacha20-ietf"}) {
        SCOPED_TRACE(name);
        const CipherInfo *m = findCipher(name);
        ASSERT_NE(m, nullptr);
        const auto key = keyFromPassword("kat", 32);
        const auto iv = sequence(m->ivLength, 0xa0);
        const auto plain = sequence(200000, 3);
        std::vector<uint8_t> reference(plain.size());
        // A 12-byte IV means the IETF variant; anything else uses the original nonce form. Both
        // start at block counter 0.
        if (m->ivLength == 12)
            crypto_stream_chacha20_ietf_xor_ic(reference.data(), plain.data(), plain.size(), iv.data(), 0, key.data());
        else
            crypto_stream_chacha20_xor_ic(reference.data(), plain.data(), plain.size(), iv.data(), 0, key.data());
        // ChaCha20 is an XOR, so encrypting and decrypting must give the same bytes; seed 1
        // encrypts and seed 2 decrypts, each with different cuts.
        for (const unsigned seed : {1u, 2u}) {
            std::vector<uint8_t> data = plain;
            StreamCipher c(*m, key, iv.data(), seed == 1);
            ASSERT_TRUE(c.ok());
            applyInPieces(c, data, cuts(data.size(), seed));
            EXPECT_EQ(data, reference);
        }
    }
}

// The IV is bytes 0..15; encryption is checked with one split, decryption with four, including
// single bytes and cuts inside a block.
TEST(CipherKnownAnswers, AesCfbMatchesSp800_38a)
{
    // SP 800-38A F.3.13/F.3.14, CFB128-AES128, both ways and cut inside blocks.
    const CipherInfo *m = findCipher("aes-128-cfb");
    ASSERT_NE(m, nullptr);
    const auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = sequence(16);
    const auto plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                           "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const auto cipher = hex("3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
                            "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6");
    std::vector<uint8_t> data = plain;
    StreamCipher enc(*m, key, iv.data(), true);
    applyInPieces(enc, data, {5, 27, 32});
    EXPECT_EQ(data, cipher);
    for (const auto &pieces : std::vector<std::vector<size_t>>{{64}, {5, 27, 32}, {16, 16, 1, 31}, {1, 1, 1, 61}}) {
        data = cipher;
        StreamCipher dec(*m, key, iv.data(), false);
        ASSERT_TRUE(dec.ok());
        applyInPieces(dec, data, pieces);
        EXPECT_EQ(data, plain);
    }
}

// Each row pairs our method name with the name OpenSSL fetches for the same cipher.
class CfbDecryption : public ::testing::TestWithParam<std::pair<const char *, const char *>> {};

TEST_P(CfbDecryption, AgreesWithOpenSslsCfbModeHoweverCut)
{
    const auto [name, evpName] = GetParam();
    const CipherInfo *m = findCipher(name);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(cipherAvailable(*m));
    // Fetched explicitly so the provider's cipher is used, and freed again once the reference is
    // made.
    EVP_CIPHER *mode = EVP_CIPHER_fetch(nullptr, evpName, nullptr);
    ASSERT_NE(mode, nullptr);
    const auto key = keyFromPassword("cfb", m->keyLength);
    const auto iv = sequence(m->ivLength, 0x55);
    // A patterned input used as ciphertext: CFB decrypts any bytes, so there is no need to encrypt
    // first.
    std::vector<uint8_t> ciphertext = sequence(120000, 9);
    for (size_t i = 0; i < ciphertext.size(); ++i)
        ciphertext[i] = uint8_t(ciphertext[i] * 31 + (i >> 8));

    // OpenSSL's own CFB decryption, in one call.
    std::vector<uint8_t> reference(ciphertext.size());
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int out = 0;
    // The cipher is chosen first, the key length set, and only then are key and IV loaded; this
    // lets a variable-length cipher such as Blowfish take m->keyLength instead of its default.
    ASSERT_EQ(EVP_DecryptInit_ex2(ctx, mode, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, int(m->keyLength)), 1);
    ASSERT_EQ(EVP_DecryptInit_ex2(ctx, nullptr, key.data(), iv.data(), nullptr), 1);
    // A stream mode gives all its output from the update, so no final call is needed for the
    // reference.
    ASSERT_EQ(EVP_DecryptUpdate(ctx, reference.data(), &out, ciphertext.data(), int(ciphertext.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(mode);

    for (const unsigned seed : {1u, 7u, 99u}) {
        SCOPED_TRACE(seed);
        std::vector<uint8_t> data = ciphertext;
        StreamCipher dec(*m, key, iv.data(), false);
        ASSERT_TRUE(dec.ok());
        applyInPieces(dec, data, cuts(data.size(), seed));
        EXPECT_EQ(data, reference);
    }
    // And our encryption of that plaintext gives the ciphertext back.
    std::vector<uint8_t> again = reference;
    StreamCipher enc(*m, key, iv.data(), true);
    applyInPieces(enc, again, cuts(again.size(), 5));
    EXPECT_EQ(again, ciphertext);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, CfbDecryption,
                         ::testing::Values(std::pair{"aes-128-cfb", "AES-128-CFB"}, std::pair{"aes-192-cfb", "AES-192-CFB"},
                                           std::pair{"aes-256-cfb", "AES-256-CFB"},
                                           std::pair{"camellia-128-cfb", "CAMELLIA-128-CFB"},
                                           std::pair{"camellia-256-cfb", "CAMELLIA-256-CFB"},
                                           std::pair{"bf-cfb", "BF-CFB"}),
                         [](const auto &info) {
                             std::string n = info.param.first;
                             for (auto &c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

// Two draws must differ and must not be all zero; then 100000 draws must contain no repeat.
TEST(CipherKnownAnswers, RandomIvsDiffer)
{
    uint8_t a[16] = {}, b[16] = {};
    randomBytes(a, sizeof a);
    randomBytes(b, sizeof b);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_NE(std::memcmp(a, std::vector<uint8_t>(16, 0).data(), sizeof a), 0);
    // Across the generator's internal blocks and reseeds: no IV comes twice.
    std::set<std::string> seen;
    for (int i = 0; i < 100000; ++i) {
        uint8_t iv[16];
        randomBytes(iv, sizeof iv);
        // The IV goes in as a 16-byte string, so insert reports whether it was already there.
        ASSERT_TRUE(seen.insert(std::string(reinterpret_cast<char *>(iv), sizeof iv)).second) << i;
    }
}

TEST(CipherKnownAnswers, AForkedChildDoesNotRepeatItsParentsIvs)
{
    uint8_t warm[16];
    // Drawn before the fork so the generator has state that the child inherits.
    randomBytes(warm, sizeof warm); // the generator holds state that a child would inherit
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child draws one IV, sends it through the pipe and exits with _exit, so no parent cleanup
    // or gtest teardown runs in it.
    if (child == 0) {
        uint8_t iv[16];
        randomBytes(iv, sizeof iv);
        [[maybe_unused]] const auto w = ::write(p[1], iv, sizeof iv);
        ::_exit(0);
    }
    uint8_t mine[16], theirs[16];
    randomBytes(mine, sizeof mine);
    // A blocking read waits for the child's 16 bytes before it is reaped.
    ASSERT_EQ(::read(p[0], theirs, sizeof theirs), ssize_t(sizeof theirs));
    ::waitpid(child, nullptr, 0);
    ::close(p[0]);
    ::close(p[1]);
    // If the child reused the inherited state, it would give the same IV as the parent's next
    // draw.
    EXPECT_NE(std::memcmp(mine, theirs, sizeof mine), 0);
}
