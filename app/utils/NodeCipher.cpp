#include "utils/NodeCipher.h"

#include "tarnfly/Settings.h"
#include "utils/LazyCrypto.h"

#include <memory>

namespace {

bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'
        || c == '/';
}

} // namespace

std::optional<QByteArray> NodeCipher::decodeBase64Strict(QByteArrayView text)
{
    const qsizetype n = text.size();
    if (n % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
    if (n > 0 && text[n - 1] == '=')
        padding = (n > 1 && text[n - 2] == '=') ? 2 : 1;
    for (qsizetype i = 0; i < n - padding; ++i) {
        if (!isBase64Char(text[i]))
            return std::nullopt;
    }
    // Qt's decoder would accept a missing '=' and stray characters; the checks above
    // are what make this strict, the decoding itself is Qt's.
    auto decoded = QByteArray::fromBase64Encoding(text.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(decoded.decoded);
}

Result<QString> NodeCipher::decryptAes256Cbc(const QString &text, const QString &keyText, const QString &ivText)
{
    const QByteArray key = keyText.toUtf8();
    const QByteArray iv = ivText.toUtf8();
    if (key.size() != 32 || iv.size() != 16)
        return Result<QString>::failure(QStringLiteral("node key must be 32 bytes and node IV 16 bytes"));

    // The outer layer is text; a character outside Latin-1 cannot be Base64 anyway, and
    // toLatin1 would turn it into '?', so refuse it before.
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            return Result<QString>::failure(QStringLiteral("node parameters: outer layer is not Base64"));
    }
    const auto outer = decodeBase64Strict(text.toLatin1());
    if (!outer)
        return Result<QString>::failure(QStringLiteral("node parameters: outer layer is not Base64"));
    // The decoded bytes, read one byte per character, are Base64 again.
    const auto cipherText = decodeBase64Strict(*outer);
    if (!cipherText)
        return Result<QString>::failure(QStringLiteral("node parameters: inner layer is not Base64"));
    if (cipherText->isEmpty() || cipherText->size() % 16 != 0)
        return Result<QString>::failure(QStringLiteral("node parameters: cipher text is not whole AES blocks"));

    const lazycrypto::Functions *evp = lazycrypto::functions();
    if (!evp)
        return Result<QString>::failure(QStringLiteral("node parameters: cipher unavailable"));
    std::unique_ptr<EVP_CIPHER_CTX, lazycrypto::CipherCtxDeleter> ctx(evp->ctxNew());
    if (!ctx)
        return Result<QString>::failure(QStringLiteral("node parameters: cipher unavailable"));
    if (evp->decryptInit(ctx.get(), evp->aes256Cbc(), nullptr,
                         reinterpret_cast<const unsigned char *>(key.constData()),
                         reinterpret_cast<const unsigned char *>(iv.constData()))
        != 1)
        return Result<QString>::failure(QStringLiteral("node parameters: cipher unavailable"));

    QByteArray plain(cipherText->size() + 16, Qt::Uninitialized);
    int written = 0;
    int last = 0;
    if (evp->decryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()), &written,
                           reinterpret_cast<const unsigned char *>(cipherText->constData()),
                           static_cast<int>(cipherText->size()))
        != 1)
        return Result<QString>::failure(QStringLiteral("node parameters: decryption failed"));
    // A wrong key shows up here too: the last block then almost never ends in valid padding.
    if (evp->decryptFinal(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()) + written, &last) != 1) {
        plain.fill('\0');
        return Result<QString>::failure(QStringLiteral("node parameters: bad padding after decryption"));
    }
    plain.truncate(written + last);
    QString result = QString::fromUtf8(plain); // malformed sequences become U+FFFD
    plain.fill('\0');
    return Result<QString>::success(std::move(result));
}

Result<QString> NodeCipher::decryptAes256Cbc(const QString &text)
{
    const auto &settings = tarnfly::Settings::current();
    return decryptAes256Cbc(text, settings.nodeKey, settings.nodeIv);
}
