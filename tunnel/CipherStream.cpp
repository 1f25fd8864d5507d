/*
 * Turns a node's configured names into working transforms and runs them on a connection's bytes
 * and on single datagrams. NodeSetup::make checks the method, protocol and obfs names and derives
 * the key; CipherStream then seals outgoing data through protocol, stream cipher (its IV in front
 * the first time) and obfs, or through an AEAD stream, and opens incoming data in the reverse
 * order. Answers that a layer makes on its own gather in reply_ until takeReply hands them out.
 * When seal or open moves the pointer it passes, the new one points into the stream's own buffers
 * and holds only until the next call. DatagramCodec does the same per datagram, with a fresh IV
 * each time and the protocol layer only.
 */
#include "CipherStream.h"

#include <algorithm>
#include <cstring>

namespace tarnfly::tunnel {

namespace {

// Joins the layer's names with ", " for the error messages of make.
std::string names(Layer layer)
{
    std::string text;
    for (const auto n : transformNames(layer))
        text += (text.empty() ? "" : ", ") + std::string(n);
    return text;
}

void fillContext(TransformContext &c, const NodeSetup &node, Role role)
{
    c.role = role;
    c.key = node.key;
    c.password = node.password;
    c.protocolParam = node.protocolParam;
    c.obfsParam = node.obfsParam;
    c.host = node.host;
    c.port = node.port;
    // Only the raw pointer is kept, so the node's shared object must outlive every stream made
    // from it.
    c.shared = node.shared.get();
}

std::unique_ptr<Transform> makeLayer(const TransformKind *kind, TransformContext &c)
{
    // A kind without make (the classic layers) gives no object, which callers treat as no layer at
    // all.
    return kind && kind->make ? kind->make(c) : nullptr;
}

} // namespace

bool NodeSetup::make(NodeSetup &setup, std::string_view method, std::string_view password, std::string_view protocol,
                    std::string_view protocolParam, std::string_view obfs, std::string_view obfsParam,
                    std::string_view host, uint16_t port, std::string &error)
{
    // Stream ciphers are looked up first; only a name they lack is tried as an AEAD method.
    setup.method = findCipher(method);
    setup.aead = setup.method ? nullptr : findAead(method);
    if (!setup.method && !setup.aead) {
        error = "\"method\" \"" + std::string(method) + "\" is not supported";
        return false;
    }
    // An empty name is the classic layer, as older configurations leave it.
    setup.protocol = findTransform(Layer::Protocol, protocol.empty() ? "origin" : protocol);
    if (!setup.protocol) {
        error = "\"protocol\" \"" + std::string(protocol) + "\" is not supported (supported: " + names(Layer::Protocol)
            + ")";
        return false;
    }
    setup.obfs = findTransform(Layer::Obfs, obfs.empty() ? "plain" : obfs);
    if (!setup.obfs) {
        error = "\"obfs\" \"" + std::string(obfs) + "\" is not supported (supported: " + names(Layer::Obfs) + ")";
        return false;
    }
    // The AEAD path builds no layer objects, so any layer that would make one is refused here.
    if (setup.aead && (setup.protocol->make || setup.obfs->make)) {
        error = "\"method\" \"" + std::string(method) + "\" works only with protocol \"origin\" and obfs \"plain\"";
        return false;
    }
    // The key length comes from whichever table matched, so the same password gives keys of
    // different lengths for different methods.
    setup.key = keyFromPassword(password, setup.aead ? setup.aead->keyLength : setup.method->keyLength);
    setup.password = password;
    setup.protocolParam = protocolParam;
    setup.obfsParam = obfsParam;
    setup.host = host;
    setup.port = port;
    return true;
}

NodeSetup NodeSetup::plain(const CipherInfo &method, const std::vector<uint8_t> &key)
{
    NodeSetup setup;
    setup.method = &method;
    setup.key = key;
    return setup;
}

namespace {
// What an AEAD stream has in place of a stream cipher: no IV of its own (its salt goes
// with its first chunk).
const CipherInfo kAeadInPlace{"", 0, 0};
} // namespace

// An AEAD node gets an empty CipherInfo with no IV, so the IV handling below takes and writes
// nothing.
CipherStream::CipherStream(const NodeSetup &node, Role role) : method_(node.method ? *node.method : kAeadInPlace)
{
    if (node.aead) {
        // Chunks change lengths: both directions go through the stream's own buffers.
        context_.role = role;
        context_.key = node.key;
        aead_ = std::make_unique<AeadStream>(*node.aead, context_.key);
        return;
    }
    if ((node.protocol && node.protocol->make) || (node.obfs && node.obfs->make)) {
        fillContext(context_, node, role);
        protocol_ = makeLayer(node.protocol, context_);
        obfs_ = makeLayer(node.obfs, context_);
        context_.overhead = (protocol_ ? protocol_->overhead() : 0) + (obfs_ ? obfs_->overhead() : 0);
    } else {
        context_.role = role;
        context_.key = node.key;
    }
}

// No role is set and no layers are made: a bare cipher with a given key.
CipherStream::CipherStream(const CipherInfo &method, const std::vector<uint8_t> &key) : method_(method)
{
    context_.key = key;
}

CipherStream::~CipherStream() = default;

bool CipherStream::start()
{
    if (aead_)
        return true; // the salt is made with the first chunk
    // An IV longer than the fixed buffer cannot be held, so the stream fails to start.
    if (method_.ivLength > sizeof iv_)
        return false;
    randomBytes(iv_, method_.ivLength);
    out_ = std::make_unique<StreamCipher>(method_, context_.key, iv_, true);
    if (!out_->ok()) {
        out_.reset();
        return false;
    }
    // The layers read the outgoing IV from the context, which is why it is copied there.
    context_.ivOut.assign(iv_, iv_ + method_.ivLength);
    return true;
}

bool CipherStream::startIfNeeded()
{
    return out_ || start();
}

Bytes CipherStream::takeReply()
{
    Bytes r;
    // Swapping leaves reply_ empty, so each answer is handed out only once.
    r.swap(reply_);
    return r;
}

// Payload -> protocol -> cipher (IV in front the first time) -> obfs, appended to `wire`.
bool CipherStream::sealLayers(const uint8_t *data, size_t length, Bytes &wire)
{
    if (!startIfNeeded())
        return false;
    // Without obfs the bytes go straight onto the end of `wire`, and whatever it held before stays
    // untouched because encryption starts at cipherAt.
    Bytes &mid = obfs_ ? outA_ : wire;
    if (obfs_)
        mid.clear();
    if (!ivSent_) {
        mid.insert(mid.end(), iv_, iv_ + method_.ivLength);
        ivSent_ = true;
    }
    const size_t cipherAt = mid.size();
    if (protocol_) {
        if (!protocol_->encode(data, length, mid))
            return false;
    } else {
        mid.insert(mid.end(), data, data + length);
    }
    // Only what follows the IV is encrypted; the IV itself stays readable.
    if (!out_->apply(mid.data() + cipherAt, mid.size() - cipherAt))
        return false;
    if (obfs_)
        return obfs_->encode(mid.data(), mid.size(), wire);
    return true;
}

bool CipherStream::seal(uint8_t *&data, size_t &length)
{
    if (aead_) {
        outB_.clear();
        if (!aead_->seal(data, length, outB_))
            return false;
        data = outB_.data();
        length = outB_.size();
        return true;
    }
    // Once the IV is out and no layer is present, the data is encrypted where it lies and neither
    // pointer moves.
    if (!layered() && ivSent_) {
        return out_ && out_->apply(data, length);
    }
    // The first call goes this way to put the IV in front: 100 bytes under aes-256-cfb become 16
    // IV bytes and 100 encrypted bytes, so length turns into 116.
    outB_.clear();
    if (!sealLayers(data, length, outB_))
        return false;
    data = outB_.data();
    length = outB_.size();
    return true;
}

CipherStream::Opened CipherStream::open(uint8_t *&data, size_t &length)
{
    if (aead_) {
        // Whole chunks only; one that fails ends the stream after those before it.
        inA_.clear();
        const auto r = aead_->open(data, length, inA_);
        if (r == AeadStream::Opened::NeedMore)
            return Opened::NeedMore;
        if (r == AeadStream::Opened::Failed) {
            // A failure before any whole chunk is a plain failure; after some, those chunks are
            // still returned and broken_ marks the stream as ended.
            if (inA_.empty())
                return Opened::Failed;
            broken_ = true;
        }
        data = inA_.data();
        length = inA_.size();
        return Opened::Ready;
    }
    bool sendBack = false;
    if (obfs_) {
        inA_.clear();
        if (!obfs_->decode(data, length, inA_, sendBack))
            return Opened::Failed;
        if (sendBack) {
            // The obfs answers on its own, below the cipher.
            if (!obfs_->encode(nullptr, 0, reply_))
                return Opened::Failed;
            sendBack = false;
        }
        data = inA_.data();
        length = inA_.size();
    }
    // The IV may come in pieces: with a 16-byte IV, a first read of 10 bytes gives NeedMore with
    // ivHave_ at 10, and a next read of 20 takes 6 more and decrypts the other 14.
    if (!in_) {
        const size_t take = std::min(length, method_.ivLength - ivHave_);
        if (take > 0)
            std::memcpy(ivIn_ + ivHave_, data, take);
        ivHave_ += take;
        data += take;
        length -= take;
        if (ivHave_ < method_.ivLength)
            return Opened::NeedMore;
        in_ = std::make_unique<StreamCipher>(method_, context_.key, ivIn_, false);
        if (!in_->ok())
            return Opened::Failed;
        // Copied into the context for the layers, as with the outgoing IV.
        context_.ivIn.assign(ivIn_, ivIn_ + method_.ivLength);
    }
    // A read that held only the rest of the IV leaves nothing to decrypt.
    if (length > 0 && !in_->apply(data, length))
        return Opened::Failed;
    if (protocol_) {
        inB_.clear();
        if (!protocol_->decode(data, length, inB_, sendBack))
            return Opened::Failed;
        if (sendBack) {
            // The protocol's answer goes down through the cipher and the obfs.
            if (!sealLayers(nullptr, 0, reply_))
                return Opened::Failed;
        }
        data = inB_.data();
        length = inB_.size();
    }
    return Opened::Ready;
}

DatagramCodec::DatagramCodec(const NodeSetup &node, Role role)
    : method_(node.method ? *node.method : kAeadInPlace), aead_(node.aead)
{
    fillContext(context_, node, role);
    // Datagrams get the protocol layer only; no obfs is made here.
    protocol_ = makeLayer(node.protocol, context_);
}

DatagramCodec::~DatagramCodec() = default;

size_t DatagramCodec::seal(const uint8_t *plain, size_t length, uint8_t *out, size_t room)
{
    if (aead_) {
        // The salt is as long as the key, so salt, payload and tag must all fit in `room`; 0 means
        // nothing was written.
        if (aead_->keyLength + length + kAeadTag > room)
            return 0;
        return sealAeadDatagram(*aead_, context_.key, plain, length, out);
    }
    if (!protocol_) {
        if (method_.ivLength + length > room)
            return 0;
        return sealDatagram(method_, context_.key, plain, length, out);
    }
    // The protocol works on a copy, and the room is checked on its encoded length, which can
    // differ from the input's.
    work_.assign(plain, plain + length);
    if (!protocol_->encodeDatagram(work_) || method_.ivLength + work_.size() > room)
        return 0;
    return sealDatagram(method_, context_.key, work_.data(), work_.size(), out);
}

bool DatagramCodec::open(uint8_t *datagram, size_t length, uint8_t *&plain, size_t &plainLength)
{
    if (aead_) {
        // Salt, sealed body, tag; a datagram whose tag fails is dropped.
        const long opened = openAeadDatagram(*aead_, context_.key, datagram, length);
        if (opened < 0)
            return false;
        plain = datagram + aead_->keyLength;
        plainLength = size_t(opened);
        return true;
    }
    if (!openDatagram(method_, context_.key, datagram, length))
        return false;
    plain = datagram + method_.ivLength;
    plainLength = length - method_.ivLength;
    if (!protocol_)
        return true;
    work_.assign(plain, plain + plainLength);
    // The decoded form is copied back over the plaintext, so it may be no longer than that.
    if (!protocol_->decodeDatagram(work_) || work_.size() > plainLength)
        return false;
    std::memcpy(plain, work_.data(), work_.size());
    plainLength = work_.size();
    return true;
}

size_t sealDatagram(const CipherInfo &method, const std::vector<uint8_t> &key, const uint8_t *plain, size_t length,
                    uint8_t *out)
{
    // Each datagram gets its own random IV and a cipher made just for it, so no keystream state
    // carries from one datagram to the next.
    randomBytes(out, method.ivLength);
    // memmove because `plain` may already lie in the output buffer; e.g. 100 bytes under
    // aes-128-ctr take 16 + 100 = 116 bytes.
    std::memmove(out + method.ivLength, plain, length);
    StreamCipher c(method, key, out, true);
    if (!c.ok() || !c.apply(out + method.ivLength, length))
        return 0;
    return method.ivLength + length;
}

bool openDatagram(const CipherInfo &method, const std::vector<uint8_t> &key, uint8_t *datagram, size_t length)
{
    // A datagram that is all IV, or shorter, is refused.
    if (length <= method.ivLength)
        return false;
    StreamCipher c(method, key, datagram, false);
    return c.ok() && c.apply(datagram + method.ivLength, length - method.ivLength);
}

} // namespace tarnfly::tunnel
