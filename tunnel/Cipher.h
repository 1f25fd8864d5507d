#pragma once

// Shadowsocks stream ciphers: a key from the password, and one keystream per direction
// that is applied in place, so payload is never copied for the cipher's sake.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnfly::tunnel {

struct CipherInfo {
    std::string_view name;
    size_t keyLength;
    size_t ivLength;
};

// What we know of a method name, or nullptr when the name is not one we carry.
const CipherInfo *findCipher(std::string_view name);
// All method names we carry, in a stable order (tests and messages list them).
std::vector<std::string_view> cipherNames();

// OpenSSL keeps Blowfish and RC4 in its legacy provider; load it once before use.
// False when a cipher of the list cannot be made on this system.
bool cipherAvailable(const CipherInfo &method);

// The classic password-to-key derivation (EVP_BytesToKey with MD5, no salt, one round).
std::vector<uint8_t> keyFromPassword(std::string_view password, size_t keyLength);

class StreamCipher {
public:
    // encrypt=false decrypts; for stream ciphers both are the same keystream XOR except
    // for CFB, where the direction matters.
    StreamCipher(const CipherInfo &method, const std::vector<uint8_t> &key, const uint8_t *iv, bool encrypt);
    ~StreamCipher();
    StreamCipher(const StreamCipher &) = delete;
    StreamCipher &operator=(const StreamCipher &) = delete;

    bool ok() const { return ok_; }
    // False when the cipher is not set up or failed; the data is then not to be sent.
    bool apply(uint8_t *data, size_t length);

private:
    // Evp: OpenSSL runs the whole mode (CTR, RC4, both ChaCha20s, CFB encryption).
    // CfbDecrypt: CFB decryption done here over an ECB context, many blocks per call.
    enum class Kind { Evp, CfbDecrypt, Chacha20, ChachaIetf, Salsa20, None };
    bool applyCfbDecrypt(uint8_t *data, size_t length);

    Kind kind_ = Kind::Evp;
    bool ok_ = false;
    void *evp_ = nullptr; // EVP_CIPHER_CTX
    uint8_t key_[32] = {};
    uint8_t nonce_[12] = {};
    uint64_t position_ = 0; // bytes of keystream used, for the libsodium ciphers
    // CFB decryption: the previous ciphertext block, the keystream of the block under way
    // and its ciphertext so far, and how far into it the stream stands.
    size_t block_ = 16;
    size_t num_ = 0;
    uint8_t prev_[16] = {};
    uint8_t stream_[16] = {};
    uint8_t current_[16] = {};
};

// Fresh random bytes (IVs) from a generator in user space per thread, seeded and reseeded
// from the system.
void randomBytes(uint8_t *out, size_t length);

} // namespace tarnfly::tunnel
