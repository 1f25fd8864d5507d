#pragma once

// The cipher layer between the relay and the node: one object per TCP connection that
// owns both directions' state (the IV it sends first, the node's IV gathered as it
// arrives), and the sealing and opening of single UDP datagrams, each with an IV of its
// own. Payload is transformed in place. The protocol and obfuscation layers of later
// node kinds stack on the same two calls.

#include "Aead.h"
#include "Cipher.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnfly::tunnel {

class CipherStream {
public:
    CipherStream(const CipherInfo &method, const std::vector<uint8_t> &key) : method_(&method), key_(key) {}
    // An AEAD method: lengths change, so the relay goes through `aead()` instead of the
    // in-place calls below.
    CipherStream(const AeadInfo &method, const std::vector<uint8_t> &key)
        : key_(key), aead_(std::make_unique<AeadStream>(method, key))
    {
    }
    AeadStream *aead() const { return aead_.get(); }

    size_t ivLength() const { return method_ ? method_->ivLength : 0; }
    // Writes a fresh IV to `iv` (ivLength() bytes) and sets up the outgoing direction.
    // False when the cipher could not be set up: nothing may then be sent.
    bool start(uint8_t *iv);
    // Encrypts outgoing bytes in place; false when the cipher failed.
    bool seal(uint8_t *data, size_t length);

    enum class Opened { Ready, NeedMore, Failed };
    // Takes bytes from the node: the IV in front is gathered (it may come split over
    // reads) and removed; the rest is decrypted in place. Ready with `data`/`length`
    // narrowed to the plaintext (possibly empty); NeedMore while the IV is incomplete.
    Opened open(uint8_t *&data, size_t &length);

private:
    const CipherInfo *method_ = nullptr;
    const std::vector<uint8_t> &key_;
    std::unique_ptr<AeadStream> aead_;
    std::unique_ptr<StreamCipher> out_, in_;
    uint8_t iv_[16] = {};
    size_t ivHave_ = 0;
};

// A datagram to the node: a fresh IV, then `plain` encrypted. Returns the length written
// to `out` (room for ivLength + length), 0 when the cipher could not be set up.
size_t sealDatagram(const CipherInfo &method, const std::vector<uint8_t> &key, const uint8_t *plain, size_t length,
                    uint8_t *out);
// Decrypts a datagram from the node in place: the plaintext starts ivLength bytes in.
// False when it is too short or the cipher failed.
bool openDatagram(const CipherInfo &method, const std::vector<uint8_t> &key, uint8_t *datagram, size_t length);

} // namespace tarnfly::tunnel
