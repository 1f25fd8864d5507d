#pragma once

// The small primitives the ShadowsocksR protocols are built from: truncated HMACs, one
// AES block, RC4, the xorshift128+ generator both ends step in lock-step, and the
// little-endian fields of their frames.

#include "Transform.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnfly::tunnel::ssr {

enum class Hash { Md5, Sha1 };
constexpr size_t hashLength(Hash h) { return h == Hash::Md5 ? 16 : 20; }

// HMAC of `data` under `key`; `out` gets hashLength(h) bytes.
void hmac(Hash h, const uint8_t *key, size_t keyLength, const uint8_t *data, size_t length, uint8_t *out);
inline void hmac(Hash h, const Bytes &key, const uint8_t *data, size_t length, uint8_t *out)
{
    hmac(h, key.data(), key.size(), data, length, out);
}
Bytes digest(Hash h, std::string_view data);

// One AES-128 block (the auth header's 16 bytes) with the key made from `password` as the
// classic derivation makes it; false when the library failed.
bool aesBlock(std::string_view password, const uint8_t in[16], uint8_t out[16], bool encrypt);

std::string base64(const uint8_t *data, size_t length);
inline std::string base64(const Bytes &b) { return base64(b.data(), b.size()); }

// RC4 keyed with the classic derivation of `password` (16 bytes), as the auth_chain
// protocols key their payload stream.
class Rc4 {
public:
    explicit Rc4(std::string_view password);
    ~Rc4();
    Rc4(const Rc4 &) = delete;
    Rc4 &operator=(const Rc4 &) = delete;
    bool ok() const { return ctx_ != nullptr; }
    bool apply(uint8_t *data, size_t length);

private:
    void *ctx_ = nullptr;
};

class Xorshift128Plus {
public:
    uint64_t next();
    // Seeds from the first 16 bytes of `bin` (zero-padded).
    void seed(const uint8_t *bin, size_t length);
    // Seeds with `length` over the first two bytes, then steps four times.
    void seedWithLength(const uint8_t *bin, size_t binLength, uint16_t length);

private:
    uint64_t v0_ = 0, v1_ = 0;
};

inline uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
inline uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t le64(const uint8_t *p)
{
    return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}
inline void putLe16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void putBe16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void putLe32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
inline void setLe16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void setLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Appends `n` bytes from the entropy source.
void appendRandom(Entropy &e, Bytes &b, size_t n);

// The address header's length at the start of `data`, or `fallback` when it cannot tell:
// the auth header carries it and a little more.
size_t headSize(const uint8_t *data, size_t length, size_t fallback);

// The client's identity towards the node: the client id and the next connection id, as
// the auth header carries them (time, client id, connection id; 12 bytes).
void authData(TransformContext &c, uint8_t out[12]);

// A window over received bytes that frames are taken from the front of.
struct Pending {
    Bytes bytes;
    size_t at = 0;
    void add(const uint8_t *data, size_t length);
    const uint8_t *data() const { return bytes.data() + at; }
    size_t size() const { return bytes.size() - at; }
    void drop(size_t n) { at += n; }
    void compact();
};

} // namespace tarnfly::tunnel::ssr
