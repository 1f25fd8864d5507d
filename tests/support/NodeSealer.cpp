/*
 * Reproduces the node service's sealing with OpenSSL. `builtIn` takes the default node key and IV,
 * `encrypt` runs AES-256-CBC, and `seal` Base64-encodes the result twice.
 */
#include "NodeSealer.h"

#include "tarnfly/Settings.h"

#include <openssl/evp.h>

#include <memory>

namespace testsupport {

NodeSealer NodeSealer::builtIn()
{
    const tarnfly::Settings d = tarnfly::Settings::defaults();
    // The strings' UTF-8 bytes, so the size check in `encrypt` counts bytes, not characters.
    return {d.nodeKey.toUtf8(), d.nodeIv.toUtf8()};
}

QByteArray NodeSealer::encrypt(const QByteArray &plain, bool pad) const
{
    if (key.size() != 32 || iv.size() != 16)
        qFatal("NodeSealer: the key must be 32 bytes and the IV 16 (got %d and %d)", int(key.size()), int(iv.size()));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The extra 32 bytes leave room for the padding, which adds at most one 16-byte block.
    QByteArray out(plain.size() + 32, '\0');
    int n = 0;
    int last = 0;
    // The chain stops at the first call that fails; a false result ends in `qFatal`.
    const bool ok = ctx
        && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(iv.constData())) == 1
        && EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) == 1
        && EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &n,
                             reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size())) == 1
        && EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + n, &last) == 1;
    if (!ok)
        qFatal("NodeSealer: encryption failed (without padding the text must be whole blocks)");
    // For example, 20 padded bytes give n 16 and last 16, so 32; 32 bytes without padding give n
    // 32 and last 0.
    out.truncate(n + last);
    return out;
}

QByteArray NodeSealer::seal(const QByteArray &plain, bool pad) const { return encrypt(plain, pad).toBase64().toBase64(); }

} // namespace testsupport
