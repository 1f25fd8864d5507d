#include "utils/EncryptUtils.h"

#include <QCryptographicHash>
#include <QStringList>

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace {
const QString kKey = QStringLiteral("8c1f4b7e2a5d9c3f6e0b8d2a4c7f1e5b");
}

TEST(EncryptUtils, RoundTripsAndIsDeterministic)
{
    const QStringList texts = {QString(), QStringLiteral("a"), QStringLiteral("exactly sixteen!"),
                               QStringLiteral("{\"email\":\"Li@Example.com\",\"password\":\"密码 pass\"}")};
    for (const QString &t : texts) {
        const QString once = EncryptUtils::encrypt(t, kKey);
        EXPECT_EQ(once, EncryptUtils::encrypt(t, kKey)) << "same text must store the same";
        EXPECT_EQ(EncryptUtils::decrypt(once, kKey), t);
        // PKCS#7 always adds 1..16 bytes, so the cipher text is whole blocks.
        EXPECT_EQ(QByteArray::fromBase64(once.toLatin1()).size() % 16, 0);
        EXPECT_GT(QByteArray::fromBase64(once.toLatin1()).size(), t.toUtf8().size());
    }
}

TEST(EncryptUtils, IsAes256CtrWithZeroIvAndPkcs7)
{
    // Reference built from the block cipher alone: the keystream of counter mode is
    // AES-256-ECB of the counter blocks 0, 1, 2, ... (big-endian, starting at the zero IV).
    const QByteArray plainText = QByteArrayLiteral("twenty bytes of text");
    QByteArray padded = plainText + QByteArray(12, char(12));
    ASSERT_EQ(padded.size(), 32);
    QByteArray counters(32, '\0');
    counters[31] = 1;
    QByteArray keystream(48, '\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char *>(kKey.toLatin1().constData()), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(keystream.data()), &n,
                      reinterpret_cast<const unsigned char *>(counters.constData()), 32);
    EVP_CIPHER_CTX_free(ctx);
    QByteArray expected(32, '\0');
    for (int i = 0; i < 32; ++i)
        expected[i] = char(padded[i] ^ keystream[i]);

    EXPECT_EQ(EncryptUtils::encrypt(QString::fromLatin1(plainText), kKey), QString::fromLatin1(expected.toBase64()));
}

TEST(EncryptUtils, BrokenInputIsRefusedNotGuessed)
{
    const QString good = EncryptUtils::encrypt(QStringLiteral("secret"), kKey);
    const QStringList broken = {
        QString(),                               // nothing
        QStringLiteral("not base64 !!"),         // not Base64
        QString::fromLatin1(QByteArray(15, 'a').toBase64()), // not whole blocks
        good.left(good.size() - 4),              // cut
    };
    for (const QString &b : broken)
        EXPECT_FALSE(EncryptUtils::decrypt(b, kKey).has_value()) << b.toStdString();
    // A different key yields garbage whose padding almost never checks out; if it does,
    // it must at least not be the secret.
    const auto other = EncryptUtils::decrypt(good, QStringLiteral("ffffffffffffffffffffffffffffffff"));
    EXPECT_NE(other.value_or(QString()), QStringLiteral("secret"));
}

TEST(EncryptUtils, Md5Hex)
{
    EXPECT_EQ(EncryptUtils::md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(EncryptUtils::md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}
