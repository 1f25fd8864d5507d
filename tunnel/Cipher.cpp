#include "Cipher.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <pthread.h>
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
    // OpenSSL's ChaCha20 takes a 16-byte IV: the 32-bit block counter (little-endian), then
    // the 96-bit nonce. The original ChaCha20's 64-bit counter and 64-bit nonce fit the same
    // words (OpenSSL carries the low counter word into the next one).
    if (name == "chacha20" || name == "chacha20-ietf") return "ChaCha20";
    return nullptr;
}

// The block cipher under a CFB mode, for decrypting many blocks in one ECB pass.
const char *ecbName(std::string_view name)
{
    if (name == "aes-128-cfb") return "AES-128-ECB";
    if (name == "aes-192-cfb") return "AES-192-ECB";
    if (name == "aes-256-cfb") return "AES-256-ECB";
    if (name == "camellia-128-cfb") return "CAMELLIA-128-ECB";
    if (name == "camellia-256-cfb") return "CAMELLIA-256-ECB";
    if (name == "bf-cfb") return "BF-ECB";
    return nullptr;
}

// Fetched cipher objects live for the whole run; fetching per connection costs a lookup.
// `ecb` asks for the block cipher under a CFB mode instead of the mode itself.
EVP_CIPHER *fetched(std::string_view name, bool ecb = false)
{
    loadProviders();
    static std::mutex lock;
    static std::array<EVP_CIPHER *, 2 * kCiphers.size()> cache{};
    static std::array<bool, 2 * kCiphers.size()> tried{};
    const std::lock_guard guard(lock);
    for (size_t i = 0; i < kCiphers.size(); ++i) {
        if (kCiphers[i].name != name)
            continue;
        const size_t slot = ecb ? kCiphers.size() + i : i;
        if (!tried[slot]) {
            tried[slot] = true;
            if (const char *n = ecb ? ecbName(name) : evpName(name))
                cache[slot] = EVP_CIPHER_fetch(nullptr, n, nullptr);
        }
        return cache[slot];
    }
    return nullptr;
}

void xorInto(uint8_t *data, const uint8_t *stream, size_t length)
{
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, data + i, 8);
        std::memcpy(&b, stream + i, 8);
        a ^= b;
        std::memcpy(data + i, &a, 8);
    }
    for (; i < length; ++i)
        data[i] ^= stream[i];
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

// The 16-byte IV OpenSSL's ChaCha20 takes for a stream that starts at block 0.
static void chachaIv(std::string_view name, const uint8_t *iv, uint8_t out[16])
{
    std::memset(out, 0, 16);
    if (name == "chacha20-ietf")
        std::memcpy(out + 4, iv, 12);
    else
        std::memcpy(out + 8, iv, 8);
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
    if (method.name == "chacha20" || method.name == "chacha20-ietf") {
        // OpenSSL's ChaCha20 is the faster code; libsodium's stays for a library without it.
        if (EVP_CIPHER *cipher = fetched(method.name)) {
            auto *ctx = EVP_CIPHER_CTX_new();
            evp_ = ctx;
            uint8_t full[16];
            chachaIv(method.name, iv, full);
            ok_ = ctx && EVP_CipherInit_ex2(ctx, cipher, key.data(), full, encrypt ? 1 : 0, nullptr) == 1;
            return;
        }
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
    if (!encrypt) {
        // CFB decryption does not chain: each block's keystream is the encryption of the
        // previous ciphertext block, which is all there before the call. Whole blocks are
        // then one ECB pass and a XOR instead of one block function call per block.
        if (EVP_CIPHER *ecb = fetched(method.name, true)) {
            kind_ = Kind::CfbDecrypt;
            block_ = size_t(EVP_CIPHER_get_block_size(ecb));
            ok_ = block_ <= sizeof prev_ && EVP_EncryptInit_ex2(ctx, ecb, nullptr, nullptr, nullptr) == 1
                && EVP_CIPHER_CTX_set_key_length(ctx, int(method.keyLength)) == 1
                && EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr) == 1
                && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
            if (ok_)
                std::memcpy(prev_, iv, block_);
            return;
        }
    }
    ok_ = EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1
        && EVP_CIPHER_CTX_set_key_length(ctx, int(method.keyLength)) == 1
        && EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv, encrypt ? 1 : 0, nullptr) == 1;
}

bool StreamCipher::applyCfbDecrypt(uint8_t *data, size_t length)
{
    auto *ctx = static_cast<EVP_CIPHER_CTX *>(evp_);
    const size_t bs = block_;
    size_t i = 0;
    // Finish the block a previous call began.
    if (num_ != 0) {
        while (num_ < bs && i < length) {
            const uint8_t c = data[i];
            data[i++] = c ^ stream_[num_];
            current_[num_++] = c;
        }
        if (num_ < bs)
            return true;
        std::memcpy(prev_, current_, bs);
        num_ = 0;
    }
    // Whole blocks, a chunk at a time: the keystream of the first is the encryption of the
    // block before the chunk, that of each other the encryption of its predecessor, read
    // before the XOR overwrites it.
    constexpr size_t kChunk = 16 * 1024;
    uint8_t stream[kChunk];
    while (length - i >= bs) {
        const size_t blocks = std::min((length - i) / bs, kChunk / bs);
        const size_t bytes = blocks * bs;
        int out = 0;
        if (EVP_EncryptUpdate(ctx, stream, &out, prev_, int(bs)) != 1 || size_t(out) != bs)
            return false;
        if (blocks > 1
            && (EVP_EncryptUpdate(ctx, stream + bs, &out, data + i, int(bytes - bs)) != 1 || size_t(out) != bytes - bs))
            return false;
        std::memcpy(prev_, data + i + bytes - bs, bs);
        xorInto(data + i, stream, bytes);
        i += bytes;
    }
    // A partial block: its keystream is kept for the next call.
    if (i < length) {
        int out = 0;
        if (EVP_EncryptUpdate(ctx, stream_, &out, prev_, int(bs)) != 1 || size_t(out) != bs)
            return false;
        while (i < length) {
            const uint8_t c = data[i];
            data[i++] = c ^ stream_[num_];
            current_[num_++] = c;
        }
    }
    return true;
}

StreamCipher::~StreamCipher()
{
    if (evp_)
        EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(evp_));
    sodium_memzero(key_, sizeof key_);
    OPENSSL_cleanse(stream_, sizeof stream_);
}

bool StreamCipher::apply(uint8_t *data, size_t length)
{
    if (!ok_)
        return false;
    if (length == 0 || kind_ == Kind::None)
        return true;
    if (kind_ == Kind::CfbDecrypt)
        return applyCfbDecrypt(data, length);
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
        case Kind::CfbDecrypt:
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

namespace {

// IVs come from a generator per thread: ChaCha20 keyed from the system's generator
// (getrandom), rekeyed from its own output after every block it makes (an old state
// cannot be wound back to bytes already handed out), reseeded from the system every MiB
// and in a child after fork. No system call per IV: an IV per UDP datagram costs a few
// dozen cycles.
std::atomic<unsigned> forks{0};

struct Generator {
    static constexpr size_t kBlock = 4096, kSeed = 48; // key and IV of the next block
    static constexpr uint64_t kReseed = 1 << 20;
    EVP_CIPHER_CTX *ctx = nullptr;
    EVP_CIPHER *chacha = nullptr;
    uint8_t block[kBlock] = {};
    size_t used = kBlock;
    uint64_t sinceSeed = kReseed;
    unsigned generation = 0;

    ~Generator()
    {
        EVP_CIPHER_CTX_free(ctx);
        OPENSSL_cleanse(block, sizeof block);
    }
    bool key(const uint8_t *seed)
    {
        if (!ctx)
            ctx = EVP_CIPHER_CTX_new();
        return ctx && EVP_EncryptInit_ex2(ctx, chacha, seed, seed + 32, nullptr) == 1;
    }
    bool refill()
    {
        if (!chacha && !(chacha = fetched("chacha20-ietf")))
            return false;
        const unsigned now = forks.load(std::memory_order_relaxed);
        if (sinceSeed >= kReseed || generation != now) {
            uint8_t seed[kSeed];
            randombytes_buf(seed, sizeof seed);
            const bool ok = key(seed);
            sodium_memzero(seed, sizeof seed);
            if (!ok)
                return false;
            sinceSeed = 0;
            generation = now;
        }
        std::memset(block, 0, sizeof block);
        int out = 0;
        if (EVP_EncryptUpdate(ctx, block, &out, block, int(sizeof block)) != 1 || size_t(out) != sizeof block)
            return false;
        // The block's first bytes key the next one and are never handed out.
        if (!key(block))
            return false;
        sodium_memzero(block, kSeed);
        used = kSeed;
        sinceSeed += sizeof block;
        return true;
    }
    bool take(uint8_t *out, size_t length)
    {
        if (generation != forks.load(std::memory_order_relaxed))
            used = kBlock; // a child after fork: what is left of the parent's block is the parent's
        while (length > 0) {
            if (used == kBlock && !refill())
                return false;
            const size_t n = std::min(length, kBlock - used);
            std::memcpy(out, block + used, n);
            sodium_memzero(block + used, n);
            used += n;
            out += n;
            length -= n;
        }
        return true;
    }
};

} // namespace

void randomBytes(uint8_t *out, size_t length)
{
    loadProviders();
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }); });
    thread_local Generator generator;
    if (!generator.take(out, length))
        randombytes_buf(out, length); // the system's own, one call each
}

} // namespace tarnfly::tunnel
