#pragma once

// Shadowsocks AEAD ciphers (aes-*-gcm, chacha20-ietf-poly1305, xchacha20-ietf-poly1305).
// Each direction of a connection starts with a random salt; the session key is
// HKDF-SHA1(master key, salt, "ss-subkey"), and every seal or open uses the next nonce of
// a little-endian counter that starts at zero. On TCP the payload goes in chunks of
// [sealed 2-byte big-endian length][sealed payload], at most 0x3FFF payload bytes each; a
// datagram is salt + one sealed packet.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tarnfly::tunnel {

struct AeadInfo {
    std::string_view name;
    size_t keyLength;   // also the salt's length
    size_t nonceLength; // 12, or 24 for xchacha20
};

constexpr size_t kAeadTag = 16;
constexpr size_t kAeadMaxPayload = 0x3FFF;
// The most one chunk takes on the wire.
constexpr size_t kAeadMaxChunk = 2 + kAeadTag + kAeadMaxPayload + kAeadTag;

const AeadInfo *findAead(std::string_view name);
std::vector<std::string_view> aeadNames();
// False when this system's crypto libraries cannot make it.
bool aeadAvailable(const AeadInfo &method);

// The per-session key: HKDF-SHA1 over the master key, salted, info "ss-subkey".
std::vector<uint8_t> aeadSubkey(const std::vector<uint8_t> &masterKey, const uint8_t *salt, size_t saltLength);

// One direction's cipher: the session key and its nonce counter.
class AeadCipher {
public:
    AeadCipher(const AeadInfo &method, const std::vector<uint8_t> &masterKey, const uint8_t *salt);
    ~AeadCipher();
    AeadCipher(const AeadCipher &) = delete;
    AeadCipher &operator=(const AeadCipher &) = delete;

    bool ok() const { return ok_; }
    // `length` plain bytes to `out` (length + kAeadTag bytes; `out` may be `in`).
    bool seal(const uint8_t *in, size_t length, uint8_t *out);
    // `length + kAeadTag` sealed bytes to `length` plain ones in `out` (may be `in`); false
    // when the tag does not match. Either way the nonce moves on.
    bool open(const uint8_t *in, size_t length, uint8_t *out);

private:
    enum class Kind { Evp, XChacha };
    Kind kind_ = Kind::Evp;
    bool ok_ = false;
    void *evp_ = nullptr; // EVP_CIPHER_CTX, keyed once
    std::vector<uint8_t> key_;
    uint8_t nonce_[24] = {};
    size_t nonceLength_ = 12;
    bool run(const uint8_t *in, size_t length, uint8_t *out, bool encrypt);
};

// Both directions of one TCP connection.
class AeadStream {
public:
    AeadStream(const AeadInfo &method, const std::vector<uint8_t> &masterKey) : method_(method), key_(masterKey) {}

    // Appends to `out` the salt (first call only) and the chunks holding `data`. False when
    // the cipher could not be set up or failed: nothing of `out` may then be sent.
    bool seal(const uint8_t *data, size_t length, std::vector<uint8_t> &out);
    // Test hook: the salt the next first seal uses instead of a random one.
    void useSalt(const std::vector<uint8_t> &salt) { fixedSalt_ = salt; }

    enum class Opened { Ready, NeedMore, Failed };
    // Takes bytes from the node, as they come: appends every whole chunk's payload to
    // `out`. Ready when something was added, NeedMore while a chunk (or the salt) is
    // incomplete, Failed for a tag that does not match, a length over 0x3FFF or zero: the
    // connection is then to end.
    Opened open(const uint8_t *data, size_t length, std::vector<uint8_t> &out);

    size_t saltLength() const { return method_.keyLength; }

private:
    const AeadInfo &method_;
    const std::vector<uint8_t> &key_;
    std::vector<uint8_t> fixedSalt_;
    std::unique_ptr<AeadCipher> out_, in_;
    // The node's bytes not yet making a whole salt, length or chunk (bounded by kAeadMaxChunk).
    std::vector<uint8_t> pending_;
    size_t payloadLength_ = 0; // of the chunk whose length is read, 0 while reading a length
    bool failed_ = false;
};

// A datagram to the node: a fresh salt, then `plain` sealed. Returns the length written to
// `out` (room for keyLength + length + kAeadTag), 0 when the cipher failed. `salt` fixes
// the salt for tests.
size_t sealAeadDatagram(const AeadInfo &method, const std::vector<uint8_t> &key, const uint8_t *plain, size_t length,
                        uint8_t *out, const uint8_t *salt = nullptr);
// Opens a datagram from the node in place: the plaintext starts keyLength bytes in and is
// the returned length long; -1 when it is too short or its tag does not match.
long openAeadDatagram(const AeadInfo &method, const std::vector<uint8_t> &key, uint8_t *datagram, size_t length);

} // namespace tarnfly::tunnel
