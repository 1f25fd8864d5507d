#include "Cipher.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <mutex>

namespace tarnfly::tunnel {

namespace {

constexpr std::array<CipherInfo, 14> kCiphers{{
    {"aes-128-cfb", 16, 16},
    {"aes-192-cfb", 24, 16},
    {"aes-256-cfb", 32, 16},
    {"aes-128-ctr", 16, 16},
    {"aes-192-ctr", 24, 16},
    {"aes-256-ctr", 32, 16},
    {"camellia-128-cfb", 16, 16},
    {"camellia-256-cfb", 32, 16},
    {"bf-cfb", 16, 8},
    {"rc4-md5", 16, 16},
    {"chacha20", 32, 8},
    {"chacha20-ietf", 32, 12},
    {"salsa20", 32, 8},
    // No encryption: nodes whose protocol seals the payload itself. The key is still
    // derived, for the protocol.
    {"none", 16, 0},
}};

void loadProviders()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The default provider must be loaded explicitly once another one is. Both stay
        // loaded for the whole run; the handles are kept so they remain owned.
        static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        static OSSL_PROVIDER *standard = OSSL_PROVIDER_load(nullptr, "default");
        (void)legacy;
        (void)standard;
        if (sodium_init() < 0)
            std::abort(); // libsodium cannot work at all; nothing sensible is left to do
    });
}

const char *evpName(std::string_view name)
{
    if (name == "aes-128-cfb") return "AES-128-CFB";
    if (name == "aes-192-cfb") return "AES-192-CFB";
    if (name == "aes-256-cfb") return "AES-256-CFB";
    if (name == "aes-128-ctr") return "AES-128-CTR";
    if (name == "aes-192-ctr") return "AES-192-CTR";
    if (name == "aes-256-ctr") return "AES-256-CTR";
    if (name == "camellia-128-cfb") return "CAMELLIA-128-CFB";
    if (name == "camellia-256-cfb") return "CAMELLIA-256-CFB";
    if (name == "bf-cfb") return "BF-CFB";
    if (name == "rc4-md5") return "RC4";
    return nullptr;
}

// Fetched cipher objects live for the whole run; fetching per connection costs a lookup.
EVP_CIPHER *fetched(std::string_view name)
{
    loadProviders();
    static std::mutex lock;
    static std::array<EVP_CIPHER *, kCiphers.size()> cache{};
    static std::array<bool, kCiphers.size()> tried{};
    const std::lock_guard guard(lock);
    for (size_t i = 0; i < kCiphers.size(); ++i) {
        if (kCiphers[i].name != name)
            continue;
        if (!tried[i]) {
            tried[i] = true;
            if (const char *n = evpName(name))
                cache[i] = EVP_CIPHER_fetch(nullptr, n, nullptr);
        }
        return cache[i];
    }
    return nullptr;
}

bool isSodium(std::string_view name)
{
    return name == "chacha20" || name == "chacha20-ietf" || name == "salsa20";
}

} // namespace

const CipherInfo *findCipher(std::string_view name)
{
    for (const auto &c : kCiphers)
        if (c.name == name)
            return &c;
    return nullptr;
}

std::vector<std::string_view> cipherNames()
{
    std::vector<std::string_view> names;
    for (const auto &c : kCiphers)
        names.push_back(c.name);
    return names;
}

bool cipherAvailable(const CipherInfo &method)
{
    loadProviders();
    return method.name == "none" || isSodium(method.name) || fetched(method.name) != nullptr;
}

std::vector<uint8_t> keyFromPassword(std::string_view password, size_t keyLength)
{
    loadProviders();
    std::vector<uint8_t> key(keyLength);
    std::array<uint8_t, EVP_MAX_KEY_LENGTH> out{};
    std::array<uint8_t, EVP_MAX_IV_LENGTH> iv{};
    // EVP_BytesToKey needs a cipher only for its key length; AES-256-CFB's 32 bytes cover
    // every key of the list, and the first bytes of a longer derivation equal a shorter one.
    EVP_BytesToKey(EVP_aes_256_cfb128(), EVP_md5(), nullptr, reinterpret_cast<const uint8_t *>(password.data()),
                   int(password.size()), 1, out.data(), iv.data());
    std::memcpy(key.data(), out.data(), keyLength);
    OPENSSL_cleanse(out.data(), out.size());
    return key;
}

StreamCipher::StreamCipher(const CipherInfo &method, const std::vector<uint8_t> &key, const uint8_t *iv, bool encrypt)
{
    loadProviders();
    if (method.name == "none") {
        kind_ = Kind::None;
        ok_ = true;
        return;
    }
    if (method.name == "chacha20" || method.name == "salsa20" || method.name == "chacha20-ietf") {
        kind_ = method.name == "chacha20" ? Kind::Chacha20 : method.name == "salsa20" ? Kind::Salsa20 : Kind::ChachaIetf;
        std::memcpy(key_, key.data(), 32);
        std::memcpy(nonce_, iv, method.ivLength);
        ok_ = true;
        return;
    }
    EVP_CIPHER *cipher = fetched(method.name);
    if (!cipher)
        return;
    auto *ctx = EVP_CIPHER_CTX_new();
    evp_ = ctx;
    if (method.name == "rc4-md5") {
        // RC4 keyed with MD5(key || iv): the IV makes each connection's keystream new.
        std::array<uint8_t, 32> material{};
        std::memcpy(material.data(), key.data(), 16);
        std::memcpy(material.data() + 16, iv, 16);
        std::array<uint8_t, 16> rc4Key{};
        EVP_Digest(material.data(), material.size(), rc4Key.data(), nullptr, EVP_md5(), nullptr);
        ok_ = EVP_CipherInit_ex2(ctx, cipher, rc4Key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1;
        OPENSSL_cleanse(rc4Key.data(), rc4Key.size());
        return;
    }
    ok_ = EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1
        && EVP_CIPHER_CTX_set_key_length(ctx, int(method.keyLength)) == 1
        && EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv, encrypt ? 1 : 0, nullptr) == 1;
}

StreamCipher::~StreamCipher()
{
    if (evp_)
        EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(evp_));
    sodium_memzero(key_, sizeof key_);
}

bool StreamCipher::apply(uint8_t *data, size_t length)
{
    if (!ok_)
        return false;
    if (length == 0 || kind_ == Kind::None)
        return true;
    if (kind_ == Kind::Evp) {
        // Stream modes never change the length; the update writes over its own input.
        int out = 0;
        return EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX *>(evp_), data, &out, data, int(length)) == 1
            && size_t(out) == length;
    }
    auto run = [this](uint8_t *p, size_t n, uint64_t block) {
        switch (kind_) {
        case Kind::Chacha20:
            crypto_stream_chacha20_xor_ic(p, p, n, nonce_, block, key_);
            break;
        case Kind::ChachaIetf:
            crypto_stream_chacha20_ietf_xor_ic(p, p, n, nonce_, uint32_t(block), key_);
            break;
        case Kind::Salsa20:
            crypto_stream_salsa20_xor_ic(p, p, n, nonce_, block, key_);
            break;
        case Kind::Evp:
        case Kind::None:
            break;
        }
    };
    // libsodium starts at a 64-byte block boundary; a call that begins inside a block
    // finishes that block through a small scratch copy, the rest runs in place.
    const size_t offset = size_t(position_ % 64);
    size_t done = 0;
    if (offset != 0) {
        uint8_t block[64] = {};
        const size_t take = std::min(length, 64 - offset);
        std::memcpy(block + offset, data, take);
        run(block, offset + take, position_ / 64);
        std::memcpy(data, block + offset, take);
        sodium_memzero(block, sizeof block);
        done = take;
    }
    if (done < length)
        run(data + done, length - done, (position_ + done) / 64);
    position_ += length;
    return true;
}

void randomBytes(uint8_t *out, size_t length)
{
    loadProviders();
    randombytes_buf(out, length);
}

} // namespace tarnfly::tunnel
