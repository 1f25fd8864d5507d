// auth_sha1_v4: frames of [length (BE16), CRC-16 of it, padding, payload, Adler-32]; the
// first one carries an authenticated header (CRC-32 over the key, HMAC-SHA1 under IV+key)
// with the time, the client id and a connection id the node checks for replays.
#include "ProtocolCrypto.h"
#include "Protocols.h"

#include <zlib.h>

#include <cstring>

namespace tarnfly::tunnel {

namespace {

using namespace ssr;

// Wraps a byte stream in frames checked by CRC and Adler-32, led by one authenticated header
// frame. A client's first encode sends packAuth's frame, which holds padding, the 12-byte block
// from authData and a slice of the data; pack carries the rest in pieces of at most kUnit bytes. A
// server's decode accepts nothing until that frame passes its keyed CRC-32, its HMAC-SHA1, the
// clock check and admit. After that it reads ordinary frames from the Pending buffer in_, which
// carry no key or counter.
constexpr std::string_view kSalt = "auth_sha1_v4";
constexpr size_t kUnit = 8100;
constexpr size_t kMaxFrame = 8192;
constexpr uint32_t kMaxClockSkew = 24 * 3600;

class AuthSha1V4 final : public Transform {
public:
    explicit AuthSha1V4(TransformContext &c) : c_(c) {}
    size_t overhead() const override { return 7; }

    bool encode(const uint8_t *data, size_t length, Bytes &out) override
    {
        if (c_.role == Role::Client && !headerSent_) {
            const size_t head = std::min(length, size_t(c_.entropy().u8() % 32) + headSize(data, length, 30));
            packAuth(data, head, out);
            data += head;
            length -= head;
            headerSent_ = true;
        }
        // Ordinary frames of at most kUnit (8100) bytes; an empty remainder still yields one
        // padding-only frame.
        while (length > kUnit) {
            pack(data, kUnit, out);
            data += kUnit;
            length -= kUnit;
        }
        pack(data, length, out);
        return true;
    }

    bool decode(const uint8_t *data, size_t length, Bytes &out, bool &sendBack) override
    {
        in_.add(data, length);
        if (c_.role == Role::Server && !headerReceived_) {
            // Needs the 2 length bytes and the 4-byte keyed CRC first.
            if (in_.size() <= 6)
                return true;
            const uint8_t *p = in_.data();
            uint8_t crc[4];
            // The CRC-32 covers the length bytes, the salt and the node key, so a header under
            // another key fails before its full length arrives.
            setLe32(crc, crcWithKey(p));
            if (std::memcmp(crc, p + 2, 4) != 0)
                return false;
            const size_t frame = be16(p);
            // At least 6 head bytes, 1 padding byte, the 12-byte auth block and the 10-byte HMAC.
            if (frame < 6 + 1 + 12 + 10)
                return false;
            if (in_.size() < frame)
                return true;
            Bytes macKey = c_.ivIn;
            macKey.insert(macKey.end(), c_.key.begin(), c_.key.end());
            uint8_t mac[20];
            // HMAC-SHA1 under IV + node key over all but the 10 MAC bytes.
            hmac(Hash::Sha1, macKey, p, frame - 10, mac);
            if (std::memcmp(mac, p + frame - 10, 10) != 0)
                return false;
            // Offset past the padding, as padding wrote it: a byte below 255 is n+1 (n = 10 gives
            // 6 + 11 = 17); after 255 comes BE16 n+3, which counts the 255 byte and itself.
            size_t pos = p[6] < 255 ? size_t(p[6]) + 6 : size_t(be16(p + 7)) + 6;
            if (pos + 12 > frame - 10)
                return false;
            // The auth block holds the time, then the two ids that admit checks.
            const uint32_t time = le32(p + pos);
            const int32_t skew = int32_t(time - c_.entropy().now());
            if (skew < -int32_t(kMaxClockSkew) || skew > int32_t(kMaxClockSkew))
                return false;
            if (c_.shared) {
                const std::lock_guard guard(c_.shared->lock);
                if (!c_.shared->admit(le32(p + pos + 4), le32(p + pos + 8)))
                    return false;
            }
            out.insert(out.end(), p + pos + 12, p + frame - 10);
            in_.drop(frame);
            headerReceived_ = true;
            sendBack = true;
        }
        while (in_.size() > 4) {
            const uint8_t *p = in_.data();
            // A frame's check field is the low 16 bits of the CRC-32 over its 2 length bytes.
            const uint16_t crc = uint16_t(::crc32(0, p, 2) & 0xFFFF);
            if (le16(p + 2) != crc)
                return false;
            const size_t frame = be16(p);
            if (frame >= kMaxFrame || frame < 7)
                return false;
            if (frame > in_.size())
                break;
            // Adler-32 over everything but the checksum itself.
            if (uint32_t(::adler32(1, p, uInt(frame - 4))) != le32(p + frame - 4))
                return false;
            const size_t pos = p[4] < 255 ? size_t(p[4]) + 4 : size_t(be16(p + 5)) + 4;
            if (pos > frame - 4)
                return false;
            out.insert(out.end(), p + pos, p + frame - 4);
            // An empty frame from the client asks the server to reply.
            if (c_.role == Role::Server && pos == frame - 4)
                sendBack = true;
            in_.drop(frame);
        }
        in_.compact();
        return true;
    }

private:
    uint32_t crcWithKey(const uint8_t *length)
    {
        uLong crc = ::crc32(0, length, 2);
        crc = ::crc32(crc, reinterpret_cast<const Bytef *>(kSalt.data()), uInt(kSalt.size()));
        return uint32_t(::crc32(crc, c_.key.data(), uInt(c_.key.size())));
    }

    void padding(size_t size, Bytes &out)
    {
        Entropy &e = c_.entropy();
        // Payloads over 1200 bytes get just the count byte 1, i.e. no padding.
        if (size > 1200) {
            out.push_back(1);
            return;
        }
        // 0–255 random bytes above 400 bytes of payload, else 0–511.
        const size_t n = size > 400 ? e.u8() % 256 : e.u16() % 512;
        if (n < 128) {
            out.push_back(uint8_t(n + 1));
        } else {
            out.push_back(255);
            putBe16(out, uint16_t(n + 3));
        }
        appendRandom(e, out, n);
    }

    void pack(const uint8_t *data, size_t length, Bytes &out)
    {
        const size_t at = out.size();
        out.resize(at + 4);
        padding(length, out);
        if (length > 0)
            out.insert(out.end(), data, data + length);
        // The length counts the 4-byte Adler-32 still to come, and it is written big-endian.
        const size_t frame = out.size() - at + 4;
        out[at] = uint8_t(frame >> 8);
        out[at + 1] = uint8_t(frame);
        setLe16(out.data() + at + 2, uint16_t(::crc32(0, out.data() + at, 2) & 0xFFFF));
        putLe32(out, uint32_t(::adler32(1, out.data() + at, uInt(out.size() - at))));
    }

    void packAuth(const uint8_t *data, size_t length, Bytes &out)
    {
        uint8_t auth[12];
        authData(c_, auth);
        const size_t at = out.size();
        out.resize(at + 6);
        // Padding is sized for the auth block plus the slice.
        padding(12 + length, out);
        out.insert(out.end(), auth, auth + 12);
        if (length > 0)
            out.insert(out.end(), data, data + length);
        // The length includes the 10-byte HMAC appended at the end.
        const size_t frame = out.size() - at + 10;
        out[at] = uint8_t(frame >> 8);
        out[at + 1] = uint8_t(frame);
        setLe32(out.data() + at + 2, crcWithKey(out.data() + at));
        Bytes macKey = c_.ivOut;
        macKey.insert(macKey.end(), c_.key.begin(), c_.key.end());
        uint8_t mac[20];
        hmac(Hash::Sha1, macKey, out.data() + at, out.size() - at, mac);
        out.insert(out.end(), mac, mac + 10);
    }

    TransformContext &c_;
    Pending in_;
    bool headerSent_ = false;
    bool headerReceived_ = false;
};

} // namespace

std::unique_ptr<Transform> makeAuthSha1V4(TransformContext &context)
{
    return std::make_unique<AuthSha1V4>(context);
}

} // namespace tarnfly::tunnel
