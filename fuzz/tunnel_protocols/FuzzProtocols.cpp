// The first byte picks a protocol and what is fuzzed:
//   0: raw bytes as the node's answer to a client that has sent its header;
//   1: raw bytes as a client's first bytes to a node;
//   2: raw bytes as a datagram, to a client and to a node;
//   3: a real node's frames carrying the rest of the input as payload, with a few bytes
//      changed where the input says: unchanged frames must give the payload back exactly,
//      changed ones may only be refused or give a prefix of it.
// Every split of the input into reads must be handled; output never exceeds what came in.
#include "Cipher.h"
#include "Transform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace tarnfly::tunnel;

namespace {

class FixedEntropy : public Entropy {
public:
    void fill(uint8_t *out, size_t length) override
    {
        for (size_t i = 0; i < length; ++i) {
            state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
            out[i] = uint8_t(state_ >> 40);
        }
    }
    uint32_t now() override { return 1700000000u; }

private:
    uint64_t state_ = 1;
};

const char *const kProtocols[] = {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};

struct Side {
    FixedEntropy entropy;
    TransformShared shared;
    TransformContext context;
    std::unique_ptr<Transform> layer;
    Side(const char *protocol, Role role, bool user)
    {
        shared.entropy = &entropy;
        if (role == Role::Server && user)
            shared.users[7] = "user";
        context.role = role;
        context.key = keyFromPassword("fuzz", 16);
        context.protocolParam = user ? "7:user" : "";
        context.ivOut.assign(16, role == Role::Client ? 0x11 : 0x22);
        context.ivIn.assign(16, role == Role::Client ? 0x22 : 0x11);
        context.shared = &shared;
        layer = findTransform(Layer::Protocol, protocol)->make(context);
        context.overhead = layer->overhead();
    }
};

// Feeds `data` in two reads cut at `cut`; false when the layer refused it.
bool feed(Transform &t, const uint8_t *data, size_t size, size_t cut, Bytes &out)
{
    cut = std::min(cut, size);
    bool sendBack = false;
    return t.decode(data, cut, out, sendBack) && t.decode(data + cut, size - cut, out, sendBack);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const char *protocol = kProtocols[(data[0] >> 2) % 5];
    const int mode = data[0] & 3;
    const bool user = data[1] & 1;
    const size_t cut = data[2];
    data += 3;
    size -= 3;
    const uint8_t header[] = {1, 127, 0, 0, 1, 0, 80, 'h', 'i'};

    if (mode == 0 || mode == 1) {
        Side side(protocol, mode == 0 ? Role::Client : Role::Server, user);
        if (mode == 0) {
            Bytes sent;
            side.layer->encode(header, sizeof header, sent);
        }
        Bytes out;
        feed(*side.layer, data, size, cut, out);
        if (out.size() > size)
            std::abort();
        return 0;
    }
    if (mode == 2) {
        for (const Role role : {Role::Client, Role::Server}) {
            Side side(protocol, role, user);
            Bytes d(data, data + size);
            if (side.layer->decodeDatagram(d) && d.size() > size)
                std::abort();
        }
        return 0;
    }

    // Mode 3: real frames, changed where the input says.
    const size_t changes = size > 0 ? data[0] % 4 : 0;
    if (size < 1 + 3 * changes)
        return 0;
    const uint8_t *edits = data + 1;
    const Bytes payload(data + 1 + 3 * changes, data + size);
    Side client(protocol, Role::Client, user), node(protocol, Role::Server, user);
    Bytes request, got;
    bool sendBack = false;
    if (!client.layer->encode(header, sizeof header, request) || !node.layer->decode(request.data(), request.size(), got, sendBack))
        std::abort(); // the two roles must agree on an unchanged header
    Bytes wire;
    if (sendBack && !node.layer->encode(nullptr, 0, wire))
        std::abort();
    if (!node.layer->encode(payload.data(), payload.size(), wire))
        std::abort();
    bool changed = false;
    for (size_t i = 0; i < changes && !wire.empty(); ++i) {
        const size_t at = (size_t(edits[3 * i]) << 8 | edits[3 * i + 1]) % wire.size();
        changed |= edits[3 * i + 2] != 0;
        wire[at] ^= edits[3 * i + 2];
    }
    Bytes out;
    const bool ok = feed(*client.layer, wire.data(), wire.size(), cut * 16, out);
    if (!changed && (!ok || out != payload))
        std::abort();
    // Changed frames: a 2-byte MAC (auth_chain) lets one in 65536 through, so only the
    // amount is bounded.
    if (out.size() > wire.size())
        std::abort();
    return 0;
}
