// The "accelerate" answer from the network through both Base64 layers, AES-256-CBC,
// the padding, UTF-8 and JSON into a VpnConfig: any input ends as a config or a failure
// text, never a crash. The first byte picks the layer the rest enters at, so that the
// fuzzer also reaches the cipher and the JSON decoding, not only the Base64 check.
#include "api/http/model/VpnConfig.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>

namespace {

const QString kKey = QStringLiteral("4d2e6f8a1c3b5d7e9f0a2c4e6b8d1f3a");
const QString kIv = QStringLiteral("f6e4d2c0a8b9e7d5");

QByteArray encrypt(const QByteArray &plain)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const QByteArray key = kKey.toLatin1();
    const QByteArray iv = kIv.toLatin1();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                       reinterpret_cast<const unsigned char *>(iv.constData()));
    QByteArray out(plain.size() + 32, '\0');
    int n = 0;
    int last = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                      reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &last);
    EVP_CIPHER_CTX_free(ctx);
    out.truncate(n + last);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    QByteArray text;
    switch (data[0] % 4) {
    case 0: // the answer text as it comes
        text = rest;
        break;
    case 1: // the inner Base64 layer
        text = rest.toBase64();
        break;
    case 2: // raw cipher text
        text = rest.toBase64().toBase64();
        break;
    default: // plain text, properly encrypted: reaches UTF-8, JSON and the record rules
        text = encrypt(rest).toBase64().toBase64();
        break;
    }
    const Json answer = std::string(text.constData(), size_t(text.size()));
    const auto config = VpnConfig::fromNodeParameters(answer, kKey, kIv);
    if (config.ok()) {
        const auto again = VpnConfig::fromJson(config->toJson());
        if (!again.ok() || !(again.value() == config.value()))
            std::abort();
    } else if (config.error().isEmpty()) {
        std::abort();
    }
    return 0;
}
