#pragma once

// The stream layer between the relay and the node: one object per TCP connection that
// owns both directions' state, the cipher's (the IV it sends first, the peer's IV
// gathered as it arrives) and the layers stacked around it (protocol above, obfs below;
// Transform.h). Datagrams have their own codec: each has an IV of its own, and only the
// protocol has a say in them.
//
// Without layers (protocol origin, obfs plain) payload is enciphered in place, so it is
// never copied for the cipher's sake; with layers the stream hands out its own buffers.

#include "Aead.h"
#include "Cipher.h"
#include "Transform.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnfly::tunnel {

// One node as every connection to it sees it: the cipher, its key and the layers by name.
// Its shared state (client id, connection counter, users) lives as long as it does.
struct NodeSetup {
    const CipherInfo *method = nullptr; // a stream cipher, or
    const AeadInfo *aead = nullptr;     // an AEAD one (origin and plain only)
    std::vector<uint8_t> key;
    std::string password;
    const TransformKind *protocol = nullptr; // null: origin
    const TransformKind *obfs = nullptr;     // null: plain
    std::string protocolParam, obfsParam;
    std::string host;
    uint16_t port = 0;
    std::shared_ptr<TransformShared> shared = std::make_shared<TransformShared>();

    // From the configuration's names; false with `error` when one is not spoken here.
    static bool make(NodeSetup &setup, std::string_view method, std::string_view password, std::string_view protocol,
                     std::string_view protocolParam, std::string_view obfs, std::string_view obfsParam,
                     std::string_view host, uint16_t port, std::string &error);
    // For callers that need nothing but a cipher.
    static NodeSetup plain(const CipherInfo &method, const std::vector<uint8_t> &key);
};

class CipherStream {
public:
    CipherStream(const NodeSetup &node, Role role = Role::Client);
    // The classic stream alone (origin, plain).
    CipherStream(const CipherInfo &method, const std::vector<uint8_t> &key);
    ~CipherStream();

    size_t ivLength() const { return method_.ivLength; }
    // Makes a fresh IV and sets up the outgoing direction. False when the cipher or a
    // layer could not be set up: nothing may then be sent.
    bool start();

    // Outgoing payload. On return `data`/`length` name the bytes for the wire: the same
    // memory enciphered in place (no layers, after the first write), or the stream's own
    // buffer, valid until the next call. The first write carries the IV. False when the
    // cipher or a layer failed: nothing may be sent.
    bool seal(uint8_t *&data, size_t &length);

    enum class Opened { Ready, NeedMore, Failed };
    // Bytes from the peer: `data`/`length` narrowed to the payload they carry (possibly
    // empty, in place or in the stream's own buffer). NeedMore while the IV is incomplete.
    Opened open(uint8_t *&data, size_t &length);

    // Bytes a layer answered with while opening (a handshake step, an acknowledgement),
    // already in wire form; they go to the peer before anything sealed later.
    bool hasReply() const { return !reply_.empty(); }
    Bytes takeReply();

    bool layered() const { return protocol_ || obfs_; }
    // The peer's bytes failed authentication after the payload `open` last handed out:
    // that payload is the peer's, nothing after it is, and the connection is to end.
    bool broken() const { return broken_; }

private:
    bool sealLayers(const uint8_t *data, size_t length, Bytes &wire);
    bool startIfNeeded();

    const CipherInfo &method_;
    std::vector<uint8_t> plainKey_;
    TransformContext context_;
    std::unique_ptr<Transform> protocol_, obfs_;
    std::unique_ptr<StreamCipher> out_, in_;
    std::unique_ptr<AeadStream> aead_; // instead of the stream cipher and layers
    bool broken_ = false;
    bool ivSent_ = false;
    uint8_t iv_[32] = {};
    uint8_t ivIn_[32] = {};
    size_t ivHave_ = 0;
    Bytes outA_, outB_, inA_, inB_, reply_;
};

// Datagrams to and from a node: a fresh IV each, the protocol's datagram form inside.
class DatagramCodec {
public:
    DatagramCodec(const NodeSetup &node, Role role = Role::Client);
    ~DatagramCodec();
    // Seals `length` bytes of `plain` (the address header and payload) into `out`, which
    // has room for `room` bytes. Returns the datagram's length, 0 when it cannot be sealed
    // (too large, or the cipher failed).
    size_t seal(const uint8_t *plain, size_t length, uint8_t *out, size_t room);
    // Opens a datagram in place; `plain`/`plainLength` then name what it carries. False when
    // it is too short, forged or the cipher failed.
    bool open(uint8_t *datagram, size_t length, uint8_t *&plain, size_t &plainLength);

private:
    const CipherInfo &method_;
    const AeadInfo *aead_ = nullptr;
    TransformContext context_;
    std::unique_ptr<Transform> protocol_;
    Bytes work_;
};

// The classic datagram (origin): kept for callers without layers.
size_t sealDatagram(const CipherInfo &method, const std::vector<uint8_t> &key, const uint8_t *plain, size_t length,
                    uint8_t *out);
bool openDatagram(const CipherInfo &method, const std::vector<uint8_t> &key, uint8_t *datagram, size_t length);

} // namespace tarnfly::tunnel
