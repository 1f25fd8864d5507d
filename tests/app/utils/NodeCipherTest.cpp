/*
 * Checks how node parameters are decrypted: the service's cipher text, Base64-encoded twice, goes
 * through NodeCipher::decryptAes256Cbc and then through VpnConfig::fromNodeParameters. All cipher
 * text comes from testsupport::NodeSealer, so the expected values never depend on the code under
 * test. Two tables of cases name inputs that must be accepted or refused. Every refusal must carry
 * a non-empty error text that contains neither the key nor the password.
 */
#include "api/http/model/VpnConfig.h"
#include "utils/NodeCipher.h"

#include "NodeSealer.h"

#include <gtest/gtest.h>

namespace {

// Key and IV are taken as the bytes of their characters: 32 characters make the AES-256 key, and
// 16 make the IV.
const QString kKey = QStringLiteral("4d2e6f8a1c3b5d7e9f0a2c4e6b8d1f3a");
const QString kIv = QStringLiteral("f6e4d2c0a8b9e7d5");
const QString kOtherKey = QStringLiteral("0123456789abcdef0123456789abcdef");

// Encrypts the way the node service does (tests/support, against OpenSSL), never
// through the code under test.
QByteArray encrypt(const QByteArray &plain, const QString &key, bool pad = true)
{
    // A sealer is built per call from the UTF-8 bytes of key and kIv. With pad false, the caller
    // supplies whole blocks and chooses the last byte itself, so the padding checks can be
    // reached.
    return testsupport::NodeSealer{key.toUtf8(), kIv.toUtf8()}.encrypt(plain, pad);
}

// The service's transport form is Base64 of Base64 of the cipher bytes. Latin-1 is enough because
// Base64 output is ASCII.
QString twice(const QByteArray &cipher) { return QString::fromLatin1(cipher.toBase64().toBase64()); }

// Its hostname, port and password are checked after a good decode, and "s3cret" is the marker that
// no error text may contain.
const QByteArray kPlain = R"({"hostname":"127.0.2.1","port":8388,"password":"s3cret","method":"aes-256-cfb","protocol":"origin","obfs":"plain"})";

struct CipherCase {
    const char *name;
    QString input;
    bool ok;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const CipherCase &c, std::ostream *os) { *os << c.name; }

// Every refused input is derived from one encryption of kPlain, so each case differs from the
// accepted one in a single respect.
std::vector<CipherCase> cipherCases()
{
    const QByteArray cipher = encrypt(kPlain, kKey);
    const QString good = twice(cipher);
    // Only the trailing '=' of the outer layer is removed. A strict decoder must refuse that text
    // rather than pad it back.
    QString noPadding = good;
    while (noPadding.endsWith(QLatin1Char('=')))
        noPadding.chop(1);
    // Here the inner layer lacks its '=', but the outer layer is complete, so only the second
    // decode step can notice.
    QString innerUnpadded = QString::fromLatin1(cipher.toBase64(QByteArray::OmitTrailingEquals).toBase64());
    // 32 bytes whose last byte (0x00) is no PKCS#7 padding, encrypted without padding.
    const QByteArray badPadding = encrypt(QByteArray(31, 'x') + QByteArray(1, '\0'), kKey, false);
    // A last byte of 0x05 with the four bytes before it not 0x05.
    const QByteArray inconsistentPadding = encrypt(QByteArray(27, 'x') + QByteArray("ab\x05\x05\x05", 5), kKey, false);
    // In "blank inside" and "non-ASCII character", one character is swapped and the length is
    // kept, so only the alphabet check can refuse them. "-_-_" is appended so URL-safe characters
    // are present even if good has no '+' or '/'. Cutting 5 bytes leaves a length that is not a
    // multiple of 16.
    return {
        {"encrypted once, Base64 twice", good, true},
        {"Base64 only once", QString::fromLatin1(cipher.toBase64()), false},
        {"wrong key", twice(encrypt(kPlain, kOtherKey)), false},
        {"last byte not a padding length", twice(badPadding), false},
        {"padding bytes disagree", twice(inconsistentPadding), false},
        {"outer padding missing", noPadding, false},
        {"inner padding missing", innerUnpadded, false},
        {"cut to a partial block", twice(cipher.left(cipher.size() - 5)), false},
        {"empty", QString(), false},
        {"blank inside", good.left(8) + QLatin1Char(' ') + good.mid(9), false},
        {"non-ASCII character", good.left(good.size() - 4) + QString::fromUtf8("é===").left(4), false},
        {"URL-safe alphabet", QString(good).replace(QLatin1Char('+'), QLatin1Char('-')).replace(QLatin1Char('/'), QLatin1Char('_')) + QStringLiteral("-_-_"), false},
    };
}

} // namespace

class NodeCipherDecrypt : public ::testing::TestWithParam<CipherCase> {};

TEST_P(NodeCipherDecrypt, AcceptsOnlyTheServicesEncoding)
{
    const auto plain = NodeCipher::decryptAes256Cbc(GetParam().input, kKey, kIv);
    // ASSERT stops before value() is read when the outcome is wrong. The error text is printed
    // only on failure.
    ASSERT_EQ(plain.ok(), GetParam().ok) << plain.error().toStdString();
    if (plain.ok()) {
        EXPECT_EQ(plain.value(), QString::fromUtf8(kPlain));
    } else {
        // Failure texts go to logs: they must not carry the key or the password.
        EXPECT_FALSE(plain.error().contains(kKey));
        EXPECT_FALSE(plain.error().contains(QStringLiteral("s3cret")));
        // A refusal with an empty text would leave nothing to log.
        EXPECT_FALSE(plain.error().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeCipherDecrypt, ::testing::ValuesIn(cipherCases()));

TEST(NodeCipher, MalformedUtf8BecomesAReplacementCharacter)
{
    const QByteArray plain = QByteArray("{\"obfs\":\"pl") + QByteArray(1, '\xff') + QByteArray("in\"}");
    // A byte of 0xFF is not valid UTF-8. The decrypt still succeeds and turns that byte into a
    // single U+FFFD.
    const auto text = NodeCipher::decryptAes256Cbc(twice(encrypt(plain, kKey)), kKey, kIv);
    ASSERT_TRUE(text.ok()) << text.error().toStdString();
    EXPECT_EQ(text.value(), QString::fromUtf8("{\"obfs\":\"pl\uFFFDin\"}"));
}

TEST(NodeCipher, RefusesKeyAndIvTextsOfTheWrongLength)
{
    const QString input = twice(encrypt(kPlain, kKey));
    // 31 key characters, or 17 IV characters, must be refused rather than padded or cut.
    EXPECT_FALSE(NodeCipher::decryptAes256Cbc(input, kKey.left(31), kIv).ok());
    EXPECT_FALSE(NodeCipher::decryptAes256Cbc(input, kKey, kIv + QLatin1Char('0')).ok());
    // The texts are used as their characters' bytes, not hex-decoded: a 64-digit hex
    // key text is not a 32-byte key.
    EXPECT_FALSE(NodeCipher::decryptAes256Cbc(input, kKey + kKey, kIv).ok());
}

TEST(NodeCipher, StrictBase64)
{
    // Each accepted input is whole groups of four: "TWFu" gives 3 bytes, "TWE=" gives 2, and
    // "TQ==" gives 1. An empty text gives an empty array, not nullopt.
    EXPECT_EQ(NodeCipher::decodeBase64Strict("TWFu"), QByteArray("Man"));
    EXPECT_EQ(NodeCipher::decodeBase64Strict("TWE="), QByteArray("Ma"));
    EXPECT_EQ(NodeCipher::decodeBase64Strict("TQ=="), QByteArray("M"));
    EXPECT_EQ(NodeCipher::decodeBase64Strict(""), QByteArray());
    // Refused inputs: a missing '=' ("TWE", "TQ"), too many '=', '=' before the end, whitespace or
    // a newline, padding alone, and padding in the middle of two groups.
    for (const char *bad : {"TWE", "TQ", "T===", "TW=u", "TWFu\n", "TW u", "====", "TWE=TWE="})
        EXPECT_FALSE(NodeCipher::decodeBase64Strict(bad).has_value()) << bad;
}

// The whole "accelerate" chain: envelope data -> decrypted text -> JSON -> VpnConfig.
struct ChainCase {
    const char *name;
    // nullopt stands for an absent data member, which is distinct from Json(nullptr), a member
    // that is present but null.
    std::optional<Json> data;
    bool ok;
};

void PrintTo(const ChainCase &c, std::ostream *os) { *os << c.name; }

class NodeParameters : public ::testing::TestWithParam<ChainCase> {};

TEST_P(NodeParameters, DecodeOrFail)
{
    // The key and IV are the same as for decryptAes256Cbc. Only a string holding the twice-encoded
    // cipher text may succeed.
    const auto config = VpnConfig::fromNodeParameters(GetParam().data, kKey, kIv);
    ASSERT_EQ(config.ok(), GetParam().ok) << config.error().toStdString();
    if (config.ok()) {
        EXPECT_EQ(config->hostname, QStringLiteral("127.0.2.1"));
        EXPECT_EQ(config->port, 8388);
        EXPECT_EQ(config->password, QStringLiteral("s3cret"));
    } else {
        // A parse failure of decrypted text must not echo that text, because it holds the
        // password.
        EXPECT_FALSE(config.error().contains(QStringLiteral("s3cret"))) << config.error().toStdString();
    }
}

// The "data an object" case is plain JSON that was never encrypted. A port given as a string and a
// top-level list are refused even though they decrypt. In the deep case, chopped(1) drops the
// closing '}', so the extra member is appended inside the object before it is closed again.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeParameters,
    ::testing::Values(
        ChainCase{"good", Json(twice(encrypt(kPlain, kKey)).toStdString()), true},
        ChainCase{"absent data", std::nullopt, false},
        ChainCase{"null data", Json(nullptr), false},
        ChainCase{"data an object", Json::parse(kPlain.toStdString()), false},
        ChainCase{"plain text not JSON", Json(twice(encrypt("password s3cret, port 8388", kKey)).toStdString()), false},
        ChainCase{"port as string", Json(twice(encrypt(R"({"port":"8388","password":"s3cret"})", kKey)).toStdString()), false},
        ChainCase{"JSON but a list", Json(twice(encrypt(R"(["s3cret"])", kKey)).toStdString()), false},
        // Good parameters beside a member nested 100,000 deep: refused as a whole.
        ChainCase{"nested 100,000 deep",
                  Json(twice(encrypt(kPlain.chopped(1) + R"(,"extra":)" + QByteArray(100000, '[')
                                           + QByteArray(100000, ']') + '}',
                                       kKey))
                               .toStdString()),
                  false}));
