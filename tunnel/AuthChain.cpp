// auth_chain_a / auth_chain_b: every frame's MAC seeds the next frame's padding and masks
// its length, so both ends step one xorshift128+ generator per direction in lock-step;
// the payload runs through RC4 keyed per connection. auth_chain_b draws its padding from
// size lists made from the key. Datagrams: RC4 under a per-datagram key, padding, a 1-byte
// MAC.
#include "ProtocolCrypto.h"
#include "Protocols.h"

#include <algorithm>
#include <cstring>

namespace tarnfly::tunnel {

namespace {

using namespace ssr;

// Wraps a byte stream in chained frames and seals datagrams, in variants a and b. In each
// direction both ends keep the last frame's 16-byte MD5 HMAC and an Xorshift128Plus. The HMAC
// masks the next frame's length and, with that length, reseeds the generator that sizes the
// padding and places the payload in it, so pack and decode must handle frames in the same order.
// The client's first encode sends packAuth's 36-byte header, which sets both chain values and the
// RC4 pair; the server's readAuth derives the same from those bytes. The server's first frame
// begins with its segment size.
constexpr size_t kUnit = 2800;
// decode's bound on a frame's data plus padding, judged after unmasking the length.
constexpr size_t kMaxFrame = 4096;
constexpr uint32_t kMaxClockSkew = 24 * 3600;

class AuthChain final : public Transform {
public:
    // Variant b builds its size lists from the node key at construction.
    AuthChain(TransformContext &c, bool b) : c_(c), b_(b), salt_(b ? "auth_chain_b" : "auth_chain_a")
    {
        if (b_)
            makeSizeLists();
    }
    // Per frame: 2 bytes of masked length and 2 bytes of MAC.
    size_t overhead() const override { return 4; }

    bool encode(const uint8_t *data, size_t length, Bytes &out) override
    {
        // May point data and length at other bytes: the server's first frame gets the segment size
        // prepended, and the client's first call sends the header and a first slice.
        if (!encodeHead(data, length, out))
            return false;
        // unit_ is kUnit (2800) until the server's first frame sets it from the segment size.
        while (length > unit_) {
            if (!pack(data, unit_, out))
                return false;
            data += unit_;
            length -= unit_;
        }
        return pack(data, length, out);
    }

    bool decode(const uint8_t *data, size_t length, Bytes &out, bool &sendBack) override
    {
        in_.add(data, length);
        if (c_.role == Role::Server && !headerReceived_) {
            bool done = false;
            if (!readAuth(done))
                return false;
            if (!done)
                return true;
            sendBack = true;
        }
        // Incoming frames follow the peer's chain: a client reads with the server's generator and
        // hash, the mirror of pack's choice.
        Xorshift128Plus &random = c_.role == Role::Client ? randomServer_ : randomClient_;
        uint8_t(&lastHash)[16] = c_.role == Role::Client ? lastServerHash_ : lastClientHash_;
        while (in_.size() > 4) {
            const uint8_t *p = in_.data();
            // The length is masked with bytes 14–15 of the previous frame's full MAC.
            const size_t dataLength = size_t(le16(p) ^ le16(lastHash + 14));
            // Computed before the frame is complete. A later call after break gets the same
            // answer, because paddingLength reseeds from lastHash and the length before drawing.
            const size_t padLength = paddingLength(dataLength, lastHash, random);
            const size_t frame = dataLength + padLength;
            if (frame >= kMaxFrame)
                return false;
            if (frame + 4 > in_.size())
                break;
            uint8_t mac[16];
            // MAC over the masked length and the body (frame + 2 bytes), keyed with the frame
            // number; only 2 bytes of it are sent.
            hmac(Hash::Md5, frameKey(recvId_), p, frame + 2, mac);
            if (std::memcmp(mac, p + frame + 2, 2) != 0)
                return false;
            size_t pos = 2;
            // The payload offset into the padding is drawn only where pack drew it: pack puts an
            // empty frame's padding all in front without a draw.
            if (dataLength > 0 && padLength > 0)
                pos += startPosition(padLength, random);
            const size_t at = out.size();
            out.insert(out.end(), p + pos, p + pos + dataLength);
            // The RC4 state runs across frames, so frames must be deciphered in order; the cipher
            // is absent until the header exchange.
            if (!rc4In_ || !rc4In_->apply(out.data() + at, dataLength))
                return false;
            // The full 16-byte MAC becomes the chain value for the next frame's mask and padding.
            std::memcpy(lastHash, mac, 16);
            if (c_.role == Role::Client && recvId_ == 1) {
                // The node's first frame starts with its segment size.
                if (dataLength < 2)
                    return false;
                // The segment size is taken, and its two bytes are cut from the payload.
                c_.tcpMss = le16(out.data() + at);
                out.erase(out.begin() + ptrdiff_t(at), out.begin() + ptrdiff_t(at + 2));
            }
            // An empty frame from the client asks the server to reply.
            if (c_.role == Role::Server && dataLength == 0)
                sendBack = true;
            ++recvId_;
            in_.drop(frame + 4);
        }
        in_.compact();
        return true;
    }

    bool encodeDatagram(Bytes &d) override
    {
        Entropy &e = c_.entropy();
        const bool client = c_.role == Role::Client;
        uint8_t auth[7];
        // Client datagrams end in 3 random auth bytes, a 4-byte masked id and a 1-byte MAC; server
        // replies end in 7 auth bytes and the MAC. Both tails are 8 bytes.
        const size_t authLength = client ? 3 : 7;
        e.fill(auth, authLength);
        uint8_t md5[16];
        // The HMAC of the auth bytes under the node key seeds the padding and keys the RC4 for
        // this one datagram.
        hmac(Hash::Md5, c_.key, auth, authLength, md5);
        Bytes key;
        if (client) {
            setUser();
            key = userKey_;
        } else if (!userKeyFor(datagramUser_, key)) {
            return false;
        }
        Xorshift128Plus random;
        random.seed(md5, 16);
        // 0–126 padding bytes, which the receiver recomputes from the same seed.
        const size_t pad = random.next() % 127;
        Rc4 rc4(base64(key) + base64(md5, 16));
        if (!rc4.apply(d.data(), d.size()))
            return false;
        appendRandom(e, d, pad);
        d.insert(d.end(), auth, auth + authLength);
        if (client) {
            uint8_t id[4];
            // The user id is masked with the first 4 bytes of the seed HMAC.
            setLe32(id, userId_ ^ le32(md5));
            d.insert(d.end(), id, id + 4);
        }
        uint8_t mac[16];
        hmac(Hash::Md5, key, d.data(), d.size(), mac);
        d.push_back(mac[0]);
        return true;
    }

    bool decodeDatagram(Bytes &d) override
    {
        // A datagram must hold more than its 8-byte tail.
        if (d.size() <= 8)
            return false;
        const size_t n = d.size();
        uint8_t md5[16];
        Bytes key;
        if (c_.role == Role::Client) {
            setUser();
            key = userKey_;
            // In a reply, 7 auth bytes begin 8 from the end.
            hmac(Hash::Md5, c_.key, d.data() + n - 8, 7, md5);
        } else {
            hmac(Hash::Md5, c_.key, d.data() + n - 8, 3, md5);
            // 3 auth bytes come first, then the id masked with the HMAC's first 4 bytes.
            datagramUser_ = le32(d.data() + n - 5) ^ le32(md5);
            if (!userKeyFor(datagramUser_, key))
                return false;
        }
        uint8_t mac[16];
        hmac(Hash::Md5, key, d.data(), n - 1, mac);
        if (mac[0] != d[n - 1])
            return false;
        Xorshift128Plus random;
        random.seed(md5, 16);
        const size_t pad = random.next() % 127;
        // The padding must fit in front of the tail.
        if (n < 8 + pad)
            return false;
        // Keeps only the ciphertext, dropping padding and tail, then deciphers it in place.
        d.resize(n - 8 - pad);
        Rc4 rc4(base64(key) + base64(md5, 16));
        return rc4.apply(d.data(), d.size());
    }

private:
    // Picks the user once per connection: id and raw key bytes from protocol_param via parseUser,
    // else a random id with the node key.
    void setUser()
    {
        if (haveUser_)
            return;
        haveUser_ = true;
        std::string key;
        if (parseUser(c_.protocolParam, userId_, key)) {
            userKey_.assign(key.begin(), key.end());
        } else {
            userId_ = c_.entropy().u32();
            userKey_ = c_.key;
        }
    }

    // Server side: a node without users has one key, its own; otherwise an unknown id fails.
    bool userKeyFor(uint32_t id, Bytes &key) const
    {
        if (!c_.shared || c_.shared->users.empty()) {
            key = c_.key;
            return true;
        }
        const auto it = c_.shared->users.find(id);
        if (it == c_.shared->users.end())
            return false;
        key.assign(it->second.begin(), it->second.end());
        return true;
    }

    // The user key with the frame number appended as LE32; each direction counts from 1.
    Bytes frameKey(uint32_t id) const
    {
        Bytes k = userKey_;
        uint8_t n[4];
        setLe32(n, id);
        k.insert(k.end(), n, n + 4);
        return k;
    }

    // Seeded from the node key, so both ends build the same lists: 4–11 entries, then 8–23, each
    // below 1440 and sorted for lower_bound.
    void makeSizeLists()
    {
        Xorshift128Plus random;
        random.seed(c_.key.data(), c_.key.size());
        sizes1_.resize(random.next() % 8 + 4);
        for (auto &s : sizes1_)
            s = size_t(random.next() % 2340 % 2040 % 1440);
        std::sort(sizes1_.begin(), sizes1_.end());
        sizes2_.resize(random.next() % 16 + 8);
        for (auto &s : sizes2_)
            s = size_t(random.next() % 2340 % 2040 % 1440);
        std::sort(sizes2_.begin(), sizes2_.end());
    }

    size_t paddingLength(size_t size, const uint8_t lastHash[16], Xorshift128Plus &random) const
    {
        // Variant a: no padding above 1440 bytes, else a range that shrinks as the payload grows;
        // e.g. 1000 bytes draw 0–126.
        if (!b_) {
            if (size > 1440)
                return 0;
            random.seedWithLength(lastHash, 16, uint16_t(size));
            if (size > 1300)
                return random.next() % 31;
            if (size > 900)
                return random.next() % 127;
            if (size > 400)
                return random.next() % 521;
            return random.next() % 1021;
        }
        if (size >= 1440)
            return 0;
        random.seedWithLength(lastHash, 16, uint16_t(size));
        // Target sizes are compared with the payload plus c_.overhead, the value packAuth sends in
        // the header.
        const size_t want = size + c_.overhead;
        // Finds the first entry at or above want, then shifts by a random step. E.g. with list
        // {100, 300, 600, 900} and want 254, pos is 1, and a step of 1 pads to 600, i.e. 346
        // bytes.
        for (const auto *list : {&sizes1_, &sizes2_}) {
            const size_t pos = size_t(std::lower_bound(list->begin(), list->end(), want) - list->begin());
            const size_t finalPos = pos + random.next() % list->size();
            if (finalPos < list->size())
                return (*list)[finalPos] - want;
            // A step past the end of sizes2_ means no padding, except the largest possible step,
            // which falls through to the ranges below.
            if (list == &sizes2_ && finalPos < pos + list->size() - 1)
                return 0;
        }
        if (size > 1300)
            return random.next() % 31;
        if (size > 900)
            return random.next() % 127;
        if (size > 400)
            return random.next() % 521;
        return random.next() % 1021;
    }

    static size_t startPosition(size_t padLength, Xorshift128Plus &random)
    {
        // An offset in [0, padLength) from the shared generator; zero padding gives 0 without a
        // draw.
        return padLength > 0 ? size_t(random.next() % 8589934609ull % padLength) : 0;
    }

    // One frame: the payload enciphered, padding around it, the masked length in front and
    // two bytes of the frame's MAC behind, which seeds the next one.
    bool pack(const uint8_t *data, size_t length, Bytes &out)
    {
        // Outgoing frames extend this side's own chain; decode on the peer picks the same pair.
        Xorshift128Plus &random = c_.role == Role::Client ? randomClient_ : randomServer_;
        uint8_t(&lastHash)[16] = c_.role == Role::Client ? lastClientHash_ : lastServerHash_;
        Entropy &e = c_.entropy();
        const size_t pad = paddingLength(length, lastHash, random);
        const size_t at = out.size();
        // The first client frame is masked with the hash packAuth set.
        putLe16(out, uint16_t(length ^ le16(lastHash + 14)));
        // An empty frame puts all its padding in front and draws nothing, which decode expects.
        const size_t start = length > 0 ? startPosition(pad, random) : pad;
        appendRandom(e, out, start);
        const size_t payloadAt = out.size();
        if (length > 0)
            out.insert(out.end(), data, data + length);
        if (!rc4Out_ || !rc4Out_->apply(out.data() + payloadAt, length))
            return false;
        appendRandom(e, out, pad - start);
        // The MAC goes straight into lastHash, chaining the next frame.
        hmac(Hash::Md5, frameKey(packId_++), out.data() + at, out.size() - at, lastHash);
        out.insert(out.end(), lastHash, lastHash + 2);
        return true;
    }

    bool encodeHead(const uint8_t *&data, size_t &length, Bytes &out)
    {
        if (c_.role == Role::Server) {
            if (packId_ == 1) {
                // The first frame tells the client our segment size.
                const uint16_t mss = std::min<uint16_t>(c_.tcpMss, 1500);
                // Frames then carry at most the MSS (capped at 1500) minus the client's overhead;
                // e.g. 1460 and 4 give 1456. Otherwise 2800.
                unit_ = mss > clientOverhead_ ? mss - clientOverhead_ : kUnit;
                Bytes first;
                putLe16(first, mss);
                first.insert(first.end(), data, data + length);
                // headBuffer_ owns the joined bytes, so data can point into them after this
                // returns.
                headBuffer_ = std::move(first);
                data = headBuffer_.data();
                length = headBuffer_.size();
            }
            return true;
        }
        if (headerSent_)
            return true;
        headerSent_ = true;
        const size_t head = std::min(length, size_t(c_.entropy().u8() % 32) + headSize(data, length, 30));
        if (!packAuth(out))
            return false;
        if (!pack(data, head, out))
            return false;
        // The rest follows in frames of their own (an empty one when nothing is left).
        data += head;
        length -= head;
        return true;
    }

    bool packAuth(Bytes &out)
    {
        Entropy &e = c_.entropy();
        uint8_t head[16];
        authData(c_, head);
        // The header announces c_.overhead, which the server keeps as clientOverhead_.
        setLe16(head + 12, uint16_t(c_.overhead));
        setLe16(head + 14, 0);
        Bytes macKey = c_.ivOut;
        macKey.insert(macKey.end(), c_.key.begin(), c_.key.end());
        const size_t at = out.size();
        appendRandom(e, out, 4);
        // The HMAC of 4 random bytes under IV + node key becomes the client's first chain value; 8
        // of its bytes are sent, giving a 12-byte check head.
        hmac(Hash::Md5, macKey, out.data() + at, 4, lastClientHash_);
        out.insert(out.end(), lastClientHash_, lastClientHash_ + 8);
        setUser();
        const size_t idAt = out.size();
        // The user id is masked with bytes 8–11 of that HMAC.
        putLe32(out, userId_ ^ le32(lastClientHash_ + 8));
        uint8_t block[16];
        if (!aesBlock(base64(userKey_) + std::string(salt_), head, block, true))
            return false;
        out.insert(out.end(), block, block + 16);
        // The HMAC of the id and block under the user key becomes the server's first chain value;
        // 4 bytes are sent, ending the 36-byte header.
        hmac(Hash::Md5, userKey_, out.data() + idAt, 20, lastServerHash_);
        out.insert(out.end(), lastServerHash_, lastServerHash_ + 4);
        // Both RC4s depend on the header's first HMAC, so their keys differ per connection.
        makeRc4();
        return true;
    }

    void makeRc4()
    {
        const std::string password = base64(userKey_) + base64(lastClientHash_, 16);
        // Separate instances for the two directions, each keeping its own keystream position.
        rc4Out_ = std::make_unique<Rc4>(password);
        rc4In_ = std::make_unique<Rc4>(password);
    }

    bool readAuth(bool &done)
    {
        const uint8_t *p = in_.data();
        const size_t have = in_.size();
        Bytes macKey = c_.ivIn;
        macKey.insert(macKey.end(), c_.key.begin(), c_.key.end());
        uint8_t md5[16];
        // Checks the HMAC bytes as they arrive (up to 8 of them), failing early on a mismatch.
        if (have >= 5) {
            hmac(Hash::Md5, macKey, p, 4, md5);
            if (std::memcmp(md5, p + 4, std::min<size_t>(have, 12) - 4) != 0)
                return false;
        }
        if (have < 36)
            return true;
        // Becomes the client chain value, as packAuth set it on the client.
        std::memcpy(lastClientHash_, md5, 16);
        const uint32_t id = le32(p + 12) ^ le32(md5 + 8);
        if (!userKeyFor(id, userKey_))
            return false;
        hmac(Hash::Md5, userKey_, p + 12, 20, md5);
        if (std::memcmp(md5, p + 32, 4) != 0)
            return false;
        std::memcpy(lastServerHash_, md5, 16);
        uint8_t head[16];
        if (!aesBlock(base64(userKey_) + std::string(salt_), p + 16, head, false))
            return false;
        // The client's overhead, used in encodeHead to size the server's frames.
        clientOverhead_ = le16(head + 12);
        const int32_t skew = int32_t(le32(head) - c_.entropy().now());
        if (skew < -int32_t(kMaxClockSkew) || skew > int32_t(kMaxClockSkew))
            return false;
        if (c_.shared) {
            const std::lock_guard guard(c_.shared->lock);
            if (!c_.shared->admit(le32(head + 4), le32(head + 8)))
                return false;
        }
        makeRc4();
        // The header carries no payload; anything after its 36 bytes is ordinary frames.
        in_.drop(36);
        headerReceived_ = true;
        done = true;
        return true;
    }

    TransformContext &c_;
    bool b_;
    std::string_view salt_;
    Pending in_;
    bool headerSent_ = false, headerReceived_ = false, haveUser_ = false;
    // datagramUser_ is the user of the last datagram decoded, whom encodeDatagram answers.
    uint32_t userId_ = 0, datagramUser_ = 0;
    Bytes userKey_, headBuffer_;
    uint32_t packId_ = 1, recvId_ = 1;
    size_t unit_ = kUnit;
    uint16_t clientOverhead_ = 4;
    uint8_t lastClientHash_[16] = {}, lastServerHash_[16] = {};
    Xorshift128Plus randomClient_, randomServer_;
    std::unique_ptr<Rc4> rc4Out_, rc4In_;
    std::vector<size_t> sizes1_, sizes2_;
};

} // namespace

std::unique_ptr<Transform> makeAuthChainA(TransformContext &context)
{
    return std::make_unique<AuthChain>(context, false);
}

std::unique_ptr<Transform> makeAuthChainB(TransformContext &context)
{
    return std::make_unique<AuthChain>(context, true);
}

} // namespace tarnfly::tunnel
