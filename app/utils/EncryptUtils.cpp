/*
 * Encrypts text for the local store and decrypts it back. encrypt pads the UTF-8 bytes to whole
 * 16-byte blocks, passes them through ctr and Base64-encodes the result; decrypt undoes each step
 * in reverse and checks the padding. ctr looks up libcrypto through lazycrypto and yields nullopt
 * if the library is missing or any cipher call fails. encrypt turns that into an empty string, and
 * decrypt into nullopt.
 */
#include "utils/EncryptUtils.h"

#include "tarnfly/Settings.h"
#include "utils/LazyCrypto.h"

#include <QCryptographicHash>

#include <memory>

namespace {

constexpr int kBlock = 16;

// AES-256-CTR over `in`; CTR is its own inverse. The key is the text's UTF-8 bytes,
// cut or zero-filled to 32 so a wrongly sized setting cannot read past the buffer.
std::optional<QByteArray> ctr(const QByteArray &in, const QString &keyText)
{
    QByteArray key = keyText.toUtf8();
    key.resize(32, '\0');
    // With the IV fixed at zero, the same text and key always give the same bytes.
    const unsigned char iv[kBlock] = {};
    const lazycrypto::Functions *evp = lazycrypto::functions();
    if (!evp)
        return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, lazycrypto::CipherCtxDeleter> ctx(evp->ctxNew());
    if (!ctx
        || evp->encryptInit(ctx.get(), evp->aes256Ctr(), nullptr,
                            reinterpret_cast<const unsigned char *>(key.constData()), iv) != 1)
        return std::nullopt;
    // One block beyond the input leaves room for whatever the final call writes; the array is then
    // cut to n + tail.
    QByteArray out(in.size() + kBlock, Qt::Uninitialized);
    int n = 0, tail = 0;
    if (evp->encryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &n,
                           reinterpret_cast<const unsigned char *>(in.constData()), int(in.size()))
            != 1
        || evp->encryptFinal(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + n, &tail) != 1)
        return std::nullopt;
    out.resize(n + tail);
    return out;
}

} // namespace

QString EncryptUtils::encrypt(const QString &text, const QString &keyText)
{
    QByteArray plain = text.toUtf8();
    // Padding is never zero bytes long. For example, 20 bytes give 20 % 16 = 4, so twelve bytes of
    // value 12 are added, making 32. A 32-byte input gains a full block of sixteen 16s.
    const int pad = kBlock - int(plain.size() % kBlock);
    plain.append(QByteArray(pad, char(pad)));
    const auto cipher = ctr(plain, keyText);
    return cipher ? QString::fromLatin1(cipher->toBase64()) : QString();
}

std::optional<QString> EncryptUtils::decrypt(const QString &base64, const QString &keyText)
{
    const auto decoded = QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // CTR keeps the length unchanged, so anything encrypt produced is a non-empty whole number of
    // blocks.
    if (!decoded || (*decoded).isEmpty() || (*decoded).size() % kBlock != 0)
        return std::nullopt;
    const auto plain = ctr(*decoded, keyText);
    if (!plain)
        return std::nullopt;
    // The last byte states the pad length. It must be 1 to 16, and every one of those trailing
    // bytes must repeat it, or the text is refused.
    const int pad = quint8(plain->back());
    if (pad < 1 || pad > kBlock)
        return std::nullopt;
    for (qsizetype i = plain->size() - pad; i < plain->size(); ++i)
        if (quint8(plain->at(i)) != pad)
            return std::nullopt;
    return QString::fromUtf8(plain->left(plain->size() - pad));
}

QString EncryptUtils::encrypt(const QString &text)
{
    // The store key is read from the current settings on every call.
    return encrypt(text, tarnfly::Settings::current().storeKey);
}

std::optional<QString> EncryptUtils::decrypt(const QString &base64)
{
    return decrypt(base64, tarnfly::Settings::current().storeKey);
}

QString EncryptUtils::md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}
