// The one table of protocol and obfs names the tunnel and the test node speak.
#include "Transform.h"

#include "Cipher.h"
#include "Protocols.h"

#include <charconv>
#include <ctime>

namespace tarnfly::tunnel {

namespace {

// How a layer plugs in: write its Transform (both roles), add one row here, and the
// stream stacks it for TCP (and UDP when it defines datagrams). An obfs is the outermost
// layer: it sees what the cipher produced, the IV included, and its output is what goes on
// the wire; below it the cipher, above that the protocol, which sees the payload (the
// target's address header first). A row whose maker is null is the identity.
const TransformKind kTransforms[] = {
    // Protocols.
    {"origin", Layer::Protocol, nullptr},
    {"auth_sha1_v4", Layer::Protocol, &makeAuthSha1V4},
    {"auth_aes128_md5", Layer::Protocol, &makeAuthAes128Md5},
    {"auth_aes128_sha1", Layer::Protocol, &makeAuthAes128Sha1},
    {"auth_chain_a", Layer::Protocol, &makeAuthChainA},
    {"auth_chain_b", Layer::Protocol, &makeAuthChainB},
    // Obfs.
    {"plain", Layer::Obfs, nullptr},
};

} // namespace

const TransformKind *findTransform(Layer layer, std::string_view name)
{
    for (const auto &row : kTransforms)
        if (row.layer == layer && row.name == name)
            return &row;
    return nullptr;
}

std::vector<std::string_view> transformNames(Layer layer)
{
    std::vector<std::string_view> names;
    for (const auto &row : kTransforms)
        if (row.layer == layer)
            names.push_back(row.name);
    return names;
}

void Entropy::fill(uint8_t *out, size_t length)
{
    randomBytes(out, length);
}

uint32_t Entropy::now()
{
    return uint32_t(std::time(nullptr));
}

uint32_t Entropy::u32()
{
    uint8_t b[4];
    fill(b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint16_t Entropy::u16()
{
    uint8_t b[2];
    fill(b, 2);
    return uint16_t(b[0] | b[1] << 8);
}

uint8_t Entropy::u8()
{
    uint8_t b;
    fill(&b, 1);
    return b;
}

Entropy &defaultEntropy()
{
    static Entropy e;
    return e;
}

bool TransformShared::admit(uint32_t client, uint32_t connection)
{
    const uint64_t pair = uint64_t(client) << 32 | connection;
    for (const uint64_t s : seen)
        if (s == pair)
            return false;
    if (seen.size() >= kMaxSeen)
        seen.erase(seen.begin(), seen.begin() + kMaxSeen / 4);
    seen.push_back(pair);
    return true;
}

bool parseUser(std::string_view param, uint32_t &id, std::string &key)
{
    const auto colon = param.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    uint32_t value = 0;
    const auto r = std::from_chars(param.data(), param.data() + colon, value);
    if (r.ec != std::errc() || r.ptr != param.data() + colon)
        return false;
    id = value;
    key.assign(param.substr(colon + 1));
    return true;
}

} // namespace tarnfly::tunnel
