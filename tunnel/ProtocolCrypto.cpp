/*
 * Wraps OpenSSL and small helpers into the ShadowsocksR primitives: HMAC and digests through md(),
 * one AES-128 block and RC4 keyed from the password, base64, the xorshift128+ generator, and the
 * client identity for the auth header. RC4's cipher object is fetched once per process and shared
 * by every Rc4. authData keeps its counters in a TransformShared under that object's lock, so
 * concurrent connections get distinct connection ids. Pending reads from an offset and moves bytes
 * down only when new ones are added.
 */
#include "ProtocolCrypto.h"

#include "Cipher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>

namespace tarnfly::tunnel::ssr {

namespace {

const EVP_MD *md(Hash h)
{
    // Any value other than Md5 selects SHA-1.
    return h == Hash::Md5 ? EVP_md5() : EVP_sha1();
}

// RC4 lives in OpenSSL 3's legacy provider; once another provider is loaded, the default
// one must be loaded explicitly too.
EVP_CIPHER *rc4Cipher()
{
    static std::once_flag once;
    static EVP_CIPHER *cipher = nullptr;
    // Runs once per process; if the fetch fails, cipher stays null for every later call and each
    // Rc4 reports !ok().
    std::call_once(once, [] {
        static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        static OSSL_PROVIDER *standard = OSSL_PROVIDER_load(nullptr, "default");
        (void)legacy;
        (void)standard;
        cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    });
    return cipher;
}

} // namespace

void hmac(Hash h, const uint8_t *key, size_t keyLength, const uint8_t *data, size_t length, uint8_t *out)
{
    unsigned outLength = 0;
    static const uint8_t none = 0;
    // A null key or data pointer is replaced by the address of a zero byte, so zero-length input
    // still passes a valid pointer.
    HMAC(md(h), key ? key : &none, int(keyLength), data ? data : &none, length, out, &outLength);
}

Bytes digest(Hash h, std::string_view data)
{
    Bytes out(hashLength(h));
    EVP_Digest(data.data(), data.size(), out.data(), nullptr, md(h), nullptr);
    return out;
}

bool aesBlock(std::string_view password, const uint8_t in[16], uint8_t out[16], bool encrypt)
{
    const auto key = keyFromPassword(password, 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // Padding is off and n must equal 16, so exactly one ECB block is produced by the update alone
    // and no final call is needed.
    const bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1
        && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, in, 16) == 1 && n == 16;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

std::string base64(const uint8_t *data, size_t length)
{
    // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL: 5 bytes need
    // 9, it returns 8, and the resize drops the NUL.
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, int(length));
    out.resize(size_t(n));
    return out;
}

Rc4::Rc4(std::string_view password)
{
    EVP_CIPHER *cipher = rc4Cipher();
    if (!cipher)
        return;
    const auto key = keyFromPassword(password, 16);
    auto *ctx = EVP_CIPHER_CTX_new();
    // RC4 takes no IV, and because it is a stream cipher the same keystream serves both directions
    // in apply.
    if (ctx && EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, 1, nullptr) == 1) {
        ctx_ = ctx;
    } else {
        EVP_CIPHER_CTX_free(ctx);
    }
}

Rc4::~Rc4()
{
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(ctx_));
}

bool Rc4::apply(uint8_t *data, size_t length)
{
    if (!ctx_)
        return false;
    auto *ctx = static_cast<EVP_CIPHER_CTX *>(ctx_);
    while (length > 0) {
        // EVP_CipherUpdate takes an int length, so long buffers go in pieces of at most 2^30 while
        // the keystream continues across them.
        const int chunk = int(std::min<size_t>(length, 1 << 30));
        int n = 0;
        if (EVP_CipherUpdate(ctx, data, &n, data, chunk) != 1 || n != chunk)
            return false;
        data += chunk;
        length -= size_t(chunk);
    }
    return true;
}

uint64_t Xorshift128Plus::next()
{
    uint64_t x = v0_;
    const uint64_t y = v1_;
    v0_ = y;
    x ^= x << 23;
    x ^= y ^ (x >> 17) ^ (y >> 26);
    v1_ = x;
    return x + y;
}

void Xorshift128Plus::seed(const uint8_t *bin, size_t length)
{
    uint8_t b[16] = {};
    std::memcpy(b, bin, std::min<size_t>(length, 16));
    v0_ = le64(b);
    v1_ = le64(b + 8);
}

void Xorshift128Plus::seedWithLength(const uint8_t *bin, size_t binLength, uint16_t length)
{
    uint8_t b[16] = {};
    std::memcpy(b, bin, std::min<size_t>(binLength, 16));
    // The length overwrites the first two seed bytes little-endian, so 300 gives b[0]=0x2C and
    // b[1]=0x01.
    b[0] = uint8_t(length);
    b[1] = uint8_t(length >> 8);
    v0_ = le64(b);
    v1_ = le64(b + 8);
    for (int i = 0; i < 4; ++i)
        next();
}

void appendRandom(Entropy &e, Bytes &b, size_t n)
{
    const size_t at = b.size();
    b.resize(at + n);
    if (n > 0)
        e.fill(b.data() + at, n);
}

size_t headSize(const uint8_t *data, size_t length, size_t fallback)
{
    if (length < 2)
        return fallback;
    // Only the low three bits of the first byte choose the case; type 3 with a second byte of 11
    // gives 15.
    switch (data[0] & 0x7) {
    case 1:
        return 7;
    case 4:
        return 19;
    case 3:
        return 4 + size_t(data[1]);
    default:
        return fallback;
    }
}

void authData(TransformContext &c, uint8_t out[12])
{
    Entropy &e = c.entropy();
    // Without a shared object, a function-static one is used, so identities still stay unique
    // process-wide.
    static TransformShared fallback;
    TransformShared &s = c.shared ? *c.shared : fallback;
    const std::lock_guard guard(s.lock);
    // Past 0xFF000000 a fresh client id and a counter below 2^24 are drawn, so the counter never
    // wraps.
    if (s.connectionId > 0xFF000000u)
        s.haveClientId = false;
    if (!s.haveClientId) {
        e.fill(s.clientId, 4);
        s.connectionId = e.u32() & 0xFFFFFF;
        s.haveClientId = true;
    }
    ++s.connectionId;
    setLe32(out, e.now());
    std::memcpy(out + 4, s.clientId, 4);
    setLe32(out + 8, s.connectionId);
}

void Pending::add(const uint8_t *data, size_t length)
{
    // Dropping consumed bytes first keeps the buffer from growing with data already taken.
    compact();
    if (length > 0)
        bytes.insert(bytes.end(), data, data + length);
}

void Pending::compact()
{
    if (at == 0)
        return;
    bytes.erase(bytes.begin(), bytes.begin() + ptrdiff_t(at));
    at = 0;
}

} // namespace tarnfly::tunnel::ssr
