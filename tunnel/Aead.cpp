/*
 * Implements the Shadowsocks AEAD framing over OpenSSL (the GCM and ChaCha20 methods) and
 * libsodium (XChaCha20). `AeadCipher` derives a session key from the master key and a salt, then
 * seals or opens one piece per call, advancing its nonce each time. `AeadStream` builds one such
 * cipher per direction. The sending side is made on the first seal, from the salt it writes. The
 * receiving side is made once the node's salt has arrived. After that, `open` alternates between a
 * sealed length and a sealed payload, buffering partial pieces across calls. The datagram helpers
 * make a fresh cipher for every packet from that packet's own salt.
 */
#include "Aead.h"

#include "Cipher.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace tarnfly::tunnel {

namespace {

// A nonce length of 24 marks the one method handled by libsodium; the code branches on that value
// rather than on the name.
constexpr std::array<AeadInfo, 5> kAeads{{
    {"aes-128-gcm", 16, 12},
    {"aes-192-gcm", 24, 12},
    {"aes-256-gcm", 32, 12},
    {"chacha20-ietf-poly1305", 32, 12},
    {"xchacha20-ietf-poly1305", 32, 24},
}};

// OpenSSL algorithm names; XChaCha20 has none here, since libsodium serves it.
const char *evpName(std::string_view name)
{
    if (name == "aes-128-gcm") return "AES-128-GCM";
    if (name == "aes-192-gcm") return "AES-192-GCM";
    if (name == "aes-256-gcm") return "AES-256-GCM";
    if (name == "chacha20-ietf-poly1305") return "ChaCha20-Poly1305";
    return nullptr;
}

// Fetched once for the whole run, as the stream ciphers are.
EVP_CIPHER *fetched(std::string_view name)
{
    // `tried` records each attempt, so a fetch that returned null is not repeated. Results stay
    // cached for the whole run under the mutex.
    static std::mutex lock;
    static std::array<EVP_CIPHER *, kAeads.size()> cache{};
    static std::array<bool, kAeads.size()> tried{};
    const std::lock_guard guard(lock);
    for (size_t i = 0; i < kAeads.size(); ++i) {
        if (kAeads[i].name != name)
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

} // namespace

const AeadInfo *findAead(std::string_view name)
{
    for (const auto &a : kAeads)
        if (a.name == name)
            return &a;
    return nullptr;
}

std::vector<std::string_view> aeadNames()
{
    std::vector<std::string_view> names;
    for (const auto &a : kAeads)
        names.push_back(a.name);
    return names;
}

bool aeadAvailable(const AeadInfo &method)
{
    // Called for its side effect of loading the crypto libraries before they are probed.
    uint8_t probe = 0;
    randomBytes(&probe, 1); // loads the providers and libsodium
    if (method.nonceLength == 24)
        return true;
    return fetched(method.name) != nullptr;
}

// The key comes out as long as the master key, whatever the salt length. Any failure returns an
// empty vector, which the constructor detects by the length mismatch. The info string is passed
// without its terminating zero.
std::vector<uint8_t> aeadSubkey(const std::vector<uint8_t> &masterKey, const uint8_t *salt, size_t saltLength)
{
    std::vector<uint8_t> out(masterKey.size());
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX *ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (!ctx)
        return {};
    char digest[] = "SHA1";
    char info[] = "ss-subkey";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(masterKey.data()), masterKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt), saltLength),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
        OSSL_PARAM_construct_end(),
    };
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok)
        return {};
    return out;
}

// The salt is read as `keyLength` bytes, the salt length this format uses. `ok_` stays false when
// the key, the cipher or the context cannot be made.
AeadCipher::AeadCipher(const AeadInfo &method, const std::vector<uint8_t> &masterKey, const uint8_t *salt)
    : key_(aeadSubkey(masterKey, salt, method.keyLength)), nonceLength_(method.nonceLength)
{
    if (key_.size() != method.keyLength)
        return;
    if (method.nonceLength == 24) {
        kind_ = Kind::XChacha;
        ok_ = true;
        return;
    }
    EVP_CIPHER *cipher = fetched(method.name);
    if (!cipher)
        return;
    auto *ctx = EVP_CIPHER_CTX_new();
    // Stored before the init result is checked, so the destructor frees the context even when
    // keying fails.
    evp_ = ctx;
    // Keyed once; each chunk only sets its nonce.
    ok_ = ctx && EVP_CipherInit_ex2(ctx, cipher, key_.data(), nullptr, 1, nullptr) == 1;
}

AeadCipher::~AeadCipher()
{
    if (evp_)
        EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(evp_));
    // The session key is wiped before its memory is released.
    if (!key_.empty())
        sodium_memzero(key_.data(), key_.size());
}

bool AeadCipher::run(const uint8_t *in, size_t length, uint8_t *out, bool encrypt)
{
    if (!ok_)
        return false;
    bool done = false;
    if (kind_ == Kind::XChacha) {
        if (encrypt) {
            done = crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + length, nullptr, in, length, nullptr, 0,
                                                                       nullptr, nonce_, key_.data())
                == 0;
        } else {
            done = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, in, length, in + length, nullptr, 0,
                                                                       nonce_, key_.data())
                == 0;
        }
    } else {
        auto *ctx = static_cast<EVP_CIPHER_CTX *>(evp_);
        int n = 0, last = 0;
        // The tag sits after the text; when sealing in place it is written there afterwards.
        uint8_t tag[kAeadTag];
        if (!encrypt)
            std::memcpy(tag, in + length, kAeadTag);
        // Re-initialising with only a nonce keeps the stored key. When opening, the expected tag
        // is set before Final, which fails on a mismatch. The output must account for exactly
        // `length` bytes.
        done = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce_, encrypt ? 1 : 0, nullptr) == 1
            && (encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTag), tag) == 1)
            && (length == 0 || EVP_CipherUpdate(ctx, out, &n, in, int(length)) == 1)
            && EVP_CipherFinal_ex(ctx, out + n, &last) == 1 && size_t(n + last) == length
            && (!encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kAeadTag), out + length) == 1);
    }
    // Increments the nonce as a little-endian number; it advances even when the call failed.
    sodium_increment(nonce_, nonceLength_);
    return done;
}

bool AeadCipher::seal(const uint8_t *in, size_t length, uint8_t *out) { return run(in, length, out, true); }

bool AeadCipher::open(const uint8_t *in, size_t length, uint8_t *out) { return run(in, length, out, false); }

// The first call appends the salt and keys `out_` from it; the fixed test salt is used only when
// its length is right. Data is cut into pieces of at most 0x3FFF bytes: 20000 bytes become 16383
// and 3617, each costing 2 + 16 + n + 16 bytes on the wire and two nonces.
bool AeadStream::seal(const uint8_t *data, size_t length, std::vector<uint8_t> &out)
{
    if (!out_) {
        const size_t at = out.size();
        out.resize(at + method_.keyLength);
        if (fixedSalt_.size() == method_.keyLength)
            std::memcpy(out.data() + at, fixedSalt_.data(), method_.keyLength);
        else
            randomBytes(out.data() + at, method_.keyLength);
        out_ = std::make_unique<AeadCipher>(method_, key_, out.data() + at);
        if (!out_->ok())
            return false;
    }
    while (length > 0) {
        const size_t n = std::min(length, kAeadMaxPayload);
        const size_t at = out.size();
        out.resize(at + 2 + kAeadTag + n + kAeadTag);
        uint8_t *p = out.data() + at;
        p[0] = uint8_t(n >> 8);
        p[1] = uint8_t(n);
        // The two length bytes are sealed in place, and their tag fills p[2..18) before the
        // payload begins.
        if (!out_->seal(p, 2, p) || !out_->seal(data, n, p + 2 + kAeadTag))
            return false;
        data += n;
        length -= n;
    }
    return true;
}

// `in_` being empty means the salt is still awaited. A `payloadLength_` of 0 means a sealed length
// is next; otherwise the payload of that length is next.
AeadStream::Opened AeadStream::open(const uint8_t *data, size_t length, std::vector<uint8_t> &out)
{
    if (failed_)
        return Opened::Failed;
    const size_t before = out.size();
    auto fail = [this] {
        failed_ = true;
        pending_.clear();
        return Opened::Failed;
    };
    // Works through what is pending plus the new bytes, taking each whole piece (salt, a
    // sealed length, a sealed payload) straight from `data` when nothing is pending.
    while (length > 0) {
        size_t want;
        if (!in_)
            want = method_.keyLength;
        else if (payloadLength_ == 0)
            want = 2 + kAeadTag;
        else
            want = payloadLength_ + kAeadTag;
        const uint8_t *piece;
        // A whole piece already in `data` is used where it lies, with no copy into `pending_`.
        if (pending_.empty() && length >= want) {
            piece = data;
            data += want;
            length -= want;
        } else {
            const size_t take = std::min(length, want - pending_.size());
            pending_.insert(pending_.end(), data, data + take);
            data += take;
            length -= take;
            // The partial piece stays in `pending_` until the next call completes it.
            if (pending_.size() < want)
                break;
            piece = pending_.data();
        }
        if (!in_) {
            in_ = std::make_unique<AeadCipher>(method_, key_, piece);
            if (!in_->ok())
                return fail();
        } else if (payloadLength_ == 0) {
            uint8_t plain[2];
            if (!in_->open(piece, 2, plain))
                return fail();
            payloadLength_ = size_t(plain[0]) << 8 | plain[1];
            if (payloadLength_ == 0 || payloadLength_ > kAeadMaxPayload)
                return fail();
        } else {
            const size_t at = out.size();
            out.resize(at + payloadLength_);
            if (!in_->open(piece, payloadLength_, out.data() + at)) {
                out.resize(at); // what was deciphered before the tag check is not the node's
                return fail();
            }
            payloadLength_ = 0;
        }
        // Clears `pending_` for the next piece whether or not it was used.
        pending_.clear();
    }
    // A call that completes only the salt or a length adds no payload and returns NeedMore.
    return out.size() > before ? Opened::Ready : Opened::NeedMore;
}

size_t sealAeadDatagram(const AeadInfo &method, const std::vector<uint8_t> &key, const uint8_t *plain, size_t length,
                        uint8_t *out, const uint8_t *salt)
{
    // The plaintext moves first, with memmove, so it may already sit in `out`; writing the salt
    // first could overwrite its opening bytes.
    std::memmove(out + method.keyLength, plain, length);
    if (salt)
        std::memcpy(out, salt, method.keyLength);
    else
        randomBytes(out, method.keyLength);
    AeadCipher c(method, key, out);
    if (!c.ok() || !c.seal(out + method.keyLength, length, out + method.keyLength))
        return 0;
    return method.keyLength + length + kAeadTag;
}

// The length check keeps the plaintext size from going negative. Each datagram carries its own
// salt, so its cipher starts at nonce zero.
long openAeadDatagram(const AeadInfo &method, const std::vector<uint8_t> &key, uint8_t *datagram, size_t length)
{
    if (length < method.keyLength + kAeadTag)
        return -1;
    AeadCipher c(method, key, datagram);
    const size_t plain = length - method.keyLength - kAeadTag;
    if (!c.ok() || !c.open(datagram + method.keyLength, plain, datagram + method.keyLength))
        return -1;
    return long(plain);
}

} // namespace tarnfly::tunnel
