#pragma once

// The ShadowsocksR layers around the cipher, one interface for both kinds:
//
//   payload <-> protocol <-> cipher <-> obfs <-> wire
//
// A protocol frames (and authenticates) the payload before the cipher; an obfs disguises
// what the cipher produced, IV included, as it goes on the wire. Each is a Transform, made
// by name from the one table in Transforms.cpp, in the client role (the tunnel) or the
// server role (the test node under tools/). A transform works on whole buffers: what it is
// given outgoing it returns in its own form, and what it is given incoming (any split,
// any amount) it returns as soon as a whole frame of it has arrived.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnfly::tunnel {

using Bytes = std::vector<uint8_t>;

enum class Role { Client, Server };
enum class Layer { Protocol, Obfs };

// Randomness and the clock the transforms use; tests replace both to get the same bytes
// every run.
class Entropy {
public:
    virtual ~Entropy() = default;
    virtual void fill(uint8_t *out, size_t length);
    virtual uint32_t now(); // seconds since the epoch, as the wire carries it (mod 2^32)
    uint32_t u32();
    uint16_t u16();
    uint8_t u8();
};

// State that outlives one connection and is shared by all of one node's connections:
// the client's identity towards the node, and in the server role the users and the
// connections already seen (a replay is refused).
struct TransformShared {
    std::mutex lock;
    Entropy *entropy = nullptr; // never null once a stream uses it (see defaultEntropy)

    // Client role (auth_* protocols): a random client id and a counter of connections.
    uint8_t clientId[4] = {};
    uint32_t connectionId = 0;
    bool haveClientId = false;

    // Server role: the users of a multi-user node (id -> password); empty for one user.
    std::map<uint32_t, std::string> users;
    // Server role: (client id, connection id) pairs already accepted, oldest first;
    // bounded, so a flood cannot grow it.
    std::vector<uint64_t> seen;
    static constexpr size_t kMaxSeen = 4096;
    // True when the pair is new (and remembers it); false for a replay.
    bool admit(uint32_t clientId, uint32_t connectionId);

    // Obfs state shared across connections (for example the TLS session tickets a client
    // presents per host) goes below this line.
    std::map<std::string, Bytes> tickets;
    Bytes obfsClientId;
};

Entropy &defaultEntropy();

// What the layers of one connection (or one UDP association) know about it. The stream
// owning the layers fills the IVs as they become known: the one it sends before its
// first write, the peer's when its first bytes arrive.
struct TransformContext {
    Role role = Role::Client;
    std::vector<uint8_t> key;   // the cipher key (from the password)
    std::string password;       // as configured (some obfs and users need the text)
    std::string protocolParam;  // "protocol_param"
    std::string obfsParam;      // "obfs_param"
    std::string host;           // the node as configured (name or address)
    uint16_t port = 0;
    Bytes ivOut, ivIn;          // the cipher IVs, sent and received
    size_t overhead = 0;        // the bytes protocol and obfs add per frame, summed
    uint16_t tcpMss = 1460;     // the segment size the node reports (auth_chain)
    TransformShared *shared = nullptr;
    Entropy &entropy() const { return shared && shared->entropy ? *shared->entropy : defaultEntropy(); }
};

class Transform {
public:
    virtual ~Transform() = default;

    // Bytes this layer adds to a frame; the protocol of the auth_chain family tells the node
    // the sum of both layers'.
    virtual size_t overhead() const { return 0; }

    // Outgoing bytes in, this layer's form appended to `out`. An empty write is valid: it
    // is how a layer answers a `sendBack` (below). False: the layer failed and nothing of
    // this connection may be sent any more.
    virtual bool encode(const uint8_t *data, size_t length, Bytes &out) = 0;

    // Incoming bytes in this layer's form (any split); what whole frames carry is appended
    // to `out`, the rest is kept for the next call. `sendBack` set: the peer waits for this
    // layer's answer now (a handshake step, an acknowledgement); the stream then encodes an
    // empty write at this layer and sends it on through the layers below. False: the bytes
    // are not this layer's (forged, corrupt or hostile); the connection ends.
    virtual bool decode(const uint8_t *data, size_t length, Bytes &out, bool &sendBack) = 0;

    // Whole datagrams, transformed in place (they may grow or shrink). False drops the
    // datagram. Layers that define nothing for UDP leave datagrams as they are.
    virtual bool encodeDatagram(Bytes &) { return true; }
    virtual bool decodeDatagram(Bytes &) { return true; }
};

using TransformMaker = std::unique_ptr<Transform> (*)(TransformContext &context);

struct TransformKind {
    std::string_view name;
    Layer layer;
    // Null: the identity (origin, plain); the stream then skips the layer altogether.
    TransformMaker make;
};

// The row for a name in a layer, or nullptr when the tunnel does not speak it.
const TransformKind *findTransform(Layer layer, std::string_view name);
// Every name of a layer, in the table's order (messages list them).
std::vector<std::string_view> transformNames(Layer layer);

// "id:key" in protocol_param: a user of a multi-user node. False when the text is not that
// form (then the node's own password is the user).
bool parseUser(std::string_view param, uint32_t &id, std::string &key);

} // namespace tarnfly::tunnel
