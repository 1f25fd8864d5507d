// auth_aes128_md5 / auth_aes128_sha1: frames of [length (LE16), its 2-byte MAC, padding,
// payload, 4-byte MAC], each MAC keyed with the user's key and the frame's number; the
// first frame is an authenticated header (user id, an AES block with the time, client id,
// connection id and lengths). Datagrams carry the user id and a 4-byte MAC.
#include "ProtocolCrypto.h"
#include "Protocols.h"

#include <cmath>
#include <cstring>

namespace tarnfly::tunnel {

namespace {

using namespace ssr;

// Wraps a byte stream in MAC'd frames and signs datagrams, using MD5 or SHA-1 as chosen at
// construction. A client's first encode sends one header frame from packAuth that carries a slice
// of the data, and pack carries the rest in frames. A server's decode first waits for readAuth to
// accept that header, then takes frames off the Pending buffer in_. Each direction numbers its
// frames from 1 (packId_, recvId_) and keys each frame MAC with the user key plus that number, so
// frames must be read in the order they were written. userKey_, filled by setUser or readAuth,
// keys all later frames.
constexpr size_t kUnit = 8100;
constexpr size_t kMaxFrame = 8192;
constexpr size_t kReadSize = 32 * 1024; // the most the tunnel reads at once
// Largest accepted gap, in seconds, between the header's timestamp and now(): 24 × 3600 = 86400
// either way.
constexpr uint32_t kMaxClockSkew = 24 * 3600;

class AuthAes128 final : public Transform {
public:
    // The salt differs per hash variant and is appended to the base64 user key to form the key of
    // the header's AES block.
    AuthAes128(TransformContext &c, Hash h) : c_(c), hash_(h), salt_(h == Hash::Md5 ? "auth_aes128_md5" : "auth_aes128_sha1") {}
    // Bytes pack adds besides padding: 2 of length, 2 of length MAC, the padding-count byte and
    // the 4-byte frame MAC.
    size_t overhead() const override { return 9; }

    bool encode(const uint8_t *data, size_t length, Bytes &out) override
    {
        const size_t whole = length;
        if (c_.role == Role::Client && !headerSent_) {
            // The header frame carries only a slice: headSize's answer plus a random 0–31, capped
            // at length; the remainder goes through pack below.
            const size_t head = std::min(length, size_t(c_.entropy().u8() % 32) + headSize(data, length, 30));
            if (!packAuth(data, head, out))
                return false;
            data += head;
            length -= head;
            headerSent_ = true;
        }
        // Cut the rest into kUnit pieces: 20000 bytes become 8100, 8100 and a final 3800. The last
        // pack runs even with 0 bytes left, so each encode ends with a frame. whole, the full
        // write size, lets paddingLength skip padding for big writes.
        while (length > kUnit) {
            pack(data, kUnit, whole, out);
            data += kUnit;
            length -= kUnit;
        }
        pack(data, length, whole, out);
        return true;
    }

    bool decode(const uint8_t *data, size_t length, Bytes &out, bool &sendBack) override
    {
        in_.add(data, length);
        // Until readAuth accepts the header nothing else is read; a partial header just waits in
        // in_.
        if (c_.role == Role::Server && !headerReceived_) {
            bool done = false;
            if (!readAuth(out, done))
                return false;
            if (!done)
                return true;
            sendBack = true;
        }
        // The 2 length bytes and their 2-byte MAC must be here before the length can be trusted.
        while (in_.size() > 4) {
            const uint8_t *p = in_.data();
            const Bytes key = frameKey(recvId_);
            uint8_t mac[20];
            // The length MAC is checked before the frame is complete, so a corrupted length fails
            // at once instead of waiting for bytes that never come.
            hmac(hash_, key, p, 2, mac);
            if (std::memcmp(mac, p + 2, 2) != 0)
                return false;
            const size_t frame = le16(p);
            if (frame >= kMaxFrame || frame < 7)
                return false;
            // A partial frame stays in in_; recvId_ has not moved, so the next call uses the same
            // key.
            if (frame > in_.size())
                break;
            hmac(hash_, key, p, frame - 4, mac);
            if (std::memcmp(mac, p + frame - 4, 4) != 0)
                return false;
            // The counter advances only after both MACs pass, in step with packId_ on the sending
            // side.
            ++recvId_;
            // Payload start, mirroring pack: a byte below 255 is padding+1, e.g. 11 for 10 padding
            // bytes gives 4 + 11 = 15; 255 means an LE16 padding+1 follows, a count that already
            // includes the 255 byte and itself.
            const size_t pos = p[4] < 255 ? size_t(p[4]) + 4 : size_t(le16(p + 5)) + 4;
            if (pos > frame - 4)
                return false;
            out.insert(out.end(), p + pos, p + frame - 4);
            if (c_.role == Role::Server && pos == frame - 4)
                sendBack = true;
            in_.drop(frame);
        }
        in_.compact();
        return true;
    }

    bool encodeDatagram(Bytes &d) override
    {
        // Client datagram: payload, LE32 user id, then 4 bytes of an HMAC under the user key over
        // both. The server's reply carries only a MAC under the node key.
        if (c_.role == Role::Client) {
            setUser();
            uint8_t id[4];
            setLe32(id, userId_);
            d.insert(d.end(), id, id + 4);
            appendMac(userKey_, d);
        } else {
            appendMac(c_.key, d);
        }
        return true;
    }

    bool decodeDatagram(Bytes &d) override
    {
        if (c_.role == Role::Client) {
            if (d.size() < 4 || !macMatches(c_.key, d, 4))
                return false;
            d.resize(d.size() - 4);
            return true;
        }
        if (d.size() < 8)
            return false;
        Bytes key;
        // The user id sits in the 4 bytes before the MAC, and the MAC covers it too; an unknown id
        // fails the datagram.
        if (!userKeyFor(le32(d.data() + d.size() - 8), key) || !macMatches(key, d, 4))
            return false;
        d.resize(d.size() - 8);
        return true;
    }

private:
    // The user this client is: "id:key" in protocol_param, else a random id with the
    // node's own key.
    void setUser()
    {
        // Chosen once per connection, so the header, the frame keys and the datagrams all use the
        // same id and key.
        if (haveUser_)
            return;
        haveUser_ = true;
        std::string key;
        if (parseUser(c_.protocolParam, userId_, key)) {
            // The configured key is hashed, as userKeyFor hashes a user's key on the server.
            userKey_ = digest(hash_, key);
        } else {
            userId_ = c_.entropy().u32();
            userKey_ = c_.key;
        }
    }

    // Server role: the key of user `id`; a node without users has one, its own.
    bool userKeyFor(uint32_t id, Bytes &key) const
    {
        if (!c_.shared || c_.shared->users.empty()) {
            key = c_.key;
            return true;
        }
        const auto it = c_.shared->users.find(id);
        if (it == c_.shared->users.end())
            return false;
        key = digest(hash_, it->second);
        return true;
    }

    // Key of frame number id: the user key with id appended as LE32, e.g. frame 1 adds 01 00 00
    // 00, so a frame moved to another position fails its MAC.
    Bytes frameKey(uint32_t id) const
    {
        Bytes k = userKey_;
        uint8_t n[4];
        setLe32(n, id);
        k.insert(k.end(), n, n + 4);
        return k;
    }

    void appendMac(const Bytes &key, Bytes &d) const
    {
        uint8_t mac[20];
        hmac(hash_, key, d.data(), d.size(), mac);
        d.insert(d.end(), mac, mac + 4);
    }

    // Compares the last macLength bytes with the HMAC of the rest; callers check that d holds at
    // least that many.
    bool macMatches(const Bytes &key, const Bytes &d, size_t macLength) const
    {
        uint8_t mac[20];
        hmac(hash_, key, d.data(), d.size() - macLength, mac);
        return std::memcmp(mac, d.data() + d.size() - macLength, macLength) == 0;
    }

    // Random in [0, 1) leaning towards 0, as the padding lengths are drawn.
    double trapezoid(double d)
    {
        const double s = double(c_.entropy().u32()) / 4294967296.0;
        const double a = 1 - d;
        // Inverse of a linear distribution. With d = -0.3, a = 1.3, and s = 0.5 gives (sqrt(1.69 -
        // 0.6) - 1.3) / -0.6 ≈ 0.43; s = 0 gives 0 and s near 1 gives near 1.
        return (std::sqrt(a * a + 4 * d * s) - a) / (2 * d);
    }

    size_t paddingLength(size_t size, size_t whole)
    {
        if (whole >= kReadSize - overhead())
            return 0;
        const long mss = c_.tcpMss;
        // Room left in one segment after the payload and 9 overhead bytes; e.g. MSS 1460 and 1000
        // bytes leave 451, drawn from uniformly because size > 900.
        const long rest = mss - long(size) - 9;
        if (rest == 0)
            return 0;
        if (rest < 0) {
            // Over one segment but under two: pad towards the end of the second. E.g. MSS 1460 and
            // 2000 bytes give rest -549 and padding below 911, since 2000 + 9 + 911 = 2920.
            if (rest > -mss)
                return size_t(trapezoid(-0.3) * double(rest + mss));
            return c_.entropy().u8() % 32;
        }
        if (size > 900)
            return c_.entropy().u16() % size_t(rest);
        return size_t(trapezoid(-0.3) * double(rest));
    }

    void pack(const uint8_t *data, size_t length, size_t whole, Bytes &out)
    {
        const size_t pad = paddingLength(length, whole);
        const size_t at = out.size();
        out.resize(at + 4);
        // The padding region is pad + 1 bytes either way: one count byte, or 255 plus an LE16
        // count and pad - 2 random bytes. The long form starts at 128, so pad - 2 can't underflow.
        if (pad < 128) {
            out.push_back(uint8_t(pad + 1));
            appendRandom(c_.entropy(), out, pad);
        } else {
            out.push_back(255);
            putLe16(out, uint16_t(pad + 1));
            appendRandom(c_.entropy(), out, pad - 2);
        }
        if (length > 0)
            out.insert(out.end(), data, data + length);
        // The length counts the 4-byte trailing MAC that is not yet appended.
        const size_t frame = out.size() - at + 4;
        setLe16(out.data() + at, uint16_t(frame));
        const Bytes key = frameKey(packId_++);
        uint8_t mac[20];
        hmac(hash_, key, out.data() + at, 2, mac);
        std::memcpy(out.data() + at + 2, mac, 2);
        // The trailing MAC also covers the length and its 2-byte MAC.
        hmac(hash_, key, out.data() + at, out.size() - at, mac);
        out.insert(out.end(), mac, mac + 4);
    }

    // Key of the header's check MACs: the direction's IV (ivOut when sending, ivIn when reading)
    // followed by the node key.
    Bytes headerMacKey(const Bytes &iv) const
    {
        Bytes k = iv;
        k.insert(k.end(), c_.key.begin(), c_.key.end());
        return k;
    }

    bool packAuth(const uint8_t *data, size_t length, Bytes &out)
    {
        Entropy &e = c_.entropy();
        // Header padding: 0–511 when the slice exceeds 400 bytes, else 0–1023.
        const size_t pad = length > 400 ? e.u16() % 512 : e.u16() % 1024;
        // Layout: 7 check bytes, 4 user id, 16 AES block, 4 MAC, padding, data, 4 MAC; e.g. 100
        // bytes with 300 padding make 435.
        const size_t total = 7 + 4 + 16 + 4 + length + pad + 4;
        if (total > 0xFFFF)
            return false;
        uint8_t head[16];
        authData(c_, head);
        // Bytes 12–15 of the block carry the frame length and the padding length for readAuth.
        setLe16(head + 12, uint16_t(total));
        setLe16(head + 14, uint16_t(pad));
        setUser();
        const Bytes macKey = headerMacKey(c_.ivOut);
        const size_t at = out.size();
        // check head: one random byte and its MAC
        out.push_back(e.u8());
        uint8_t mac[20];
        hmac(hash_, macKey, out.data() + at, 1, mac);
        // The check head is 7 bytes: the random byte and 6 bytes of its MAC.
        out.insert(out.end(), mac, mac + 6);
        const size_t idAt = out.size();
        putLe32(out, userId_);
        uint8_t block[16];
        if (!aesBlock(base64(userKey_) + std::string(salt_), head, block, true))
            return false;
        out.insert(out.end(), block, block + 16);
        // The MAC over the id and the block (20 bytes) lands at bytes 27–30.
        hmac(hash_, macKey, out.data() + idAt, 20, mac);
        out.insert(out.end(), mac, mac + 4);
        appendRandom(e, out, pad);
        if (length > 0)
            out.insert(out.end(), data, data + length);
        hmac(hash_, userKey_, out.data() + at, out.size() - at, mac);
        out.insert(out.end(), mac, mac + 4);
        return true;
    }

    // Server role: the first frame. `done` once it is in whole and checks out.
    bool readAuth(Bytes &out, bool &done)
    {
        const uint8_t *p = in_.data();
        const size_t have = in_.size();
        const Bytes macKey = headerMacKey(c_.ivIn);
        uint8_t mac[20];
        // Compares as many of the 6 MAC bytes as have arrived, so a wrong start fails before the
        // rest comes in.
        if (have >= 2) {
            hmac(hash_, macKey, p, 1, mac);
            if (std::memcmp(mac, p + 1, std::min<size_t>(have, 7) - 1) != 0)
                return false;
        }
        // 31 bytes reach the end of the id/block MAC; nothing further can be checked with less.
        if (have < 31)
            return true;
        hmac(hash_, macKey, p + 7, 20, mac);
        if (std::memcmp(mac, p + 27, 4) != 0)
            return false;
        const uint32_t id = le32(p + 7);
        if (!c_.shared || c_.shared->users.empty()) {
            userKey_ = c_.key;
        } else if (!userKeyFor(id, userKey_)) {
            return false;
        }
        uint8_t head[16];
        if (!aesBlock(base64(userKey_) + std::string(salt_), p + 11, head, false))
            return false;
        const size_t total = le16(head + 12);
        const size_t pad = le16(head + 14);
        // The declared length must hold the fixed 31 bytes, the padding and the closing MAC.
        if (total < 31 + pad + 4)
            return false;
        if (have < total)
            return true;
        hmac(hash_, userKey_, p, total - 4, mac);
        if (std::memcmp(mac, p + total - 4, 4) != 0)
            return false;
        // The unsigned difference cast to signed gives the gap even across 32-bit wraparound.
        const int32_t skew = int32_t(le32(head) - c_.entropy().now());
        if (skew < -int32_t(kMaxClockSkew) || skew > int32_t(kMaxClockSkew))
            return false;
        if (c_.shared) {
            const std::lock_guard guard(c_.shared->lock);
            // admit sees the client id and connection id under the shared lock; a refusal fails
            // the connection.
            if (!c_.shared->admit(le32(head + 4), le32(head + 8)))
                return false;
        }
        out.insert(out.end(), p + 31 + pad, p + total - 4);
        in_.drop(total);
        headerReceived_ = true;
        done = true;
        return true;
    }

    TransformContext &c_;
    Hash hash_;
    std::string_view salt_;
    Pending in_;
    bool headerSent_ = false, headerReceived_ = false, haveUser_ = false;
    uint32_t userId_ = 0;
    Bytes userKey_;
    // Both counters start at 1; the header frame uses no number.
    uint32_t packId_ = 1, recvId_ = 1;
};

} // namespace

std::unique_ptr<Transform> makeAuthAes128Md5(TransformContext &context)
{
    return std::make_unique<AuthAes128>(context, Hash::Md5);
}

std::unique_ptr<Transform> makeAuthAes128Sha1(TransformContext &context)
{
    return std::make_unique<AuthAes128>(context, Hash::Sha1);
}

} // namespace tarnfly::tunnel
