// What the other end of an obfuscation sends, as any bytes: the first byte picks the
// obfuscation and the role that reads, the next how the bytes are cut. A client has sent
// its first bytes before. Whatever comes, the layer hands on no more than it was given,
// and refuses, or holds at most a head's or a record's worth.
#include "Obfs.h"
#include "Transform.h"

#include <cstdlib>
#include <cstring>

using namespace tarnfly::tunnel;

namespace {

class FixedEntropy : public Entropy {
public:
    void fill(uint8_t *out, size_t length) override
    {
        for (size_t i = 0; i < length; ++i)
            out[i] = uint8_t(n_++);
    }
    uint32_t now() override { return 1700000000; }

private:
    uint8_t n_ = 0;
};

const TransformMaker kMakers[] = {obfs::makeHttpSimple,        obfs::makeHttpSimpleCompatible, obfs::makeHttpPost,
                                  obfs::makeHttpPostCompatible, obfs::makeRandomHead,          obfs::makeRandomHeadCompatible,
                                  obfs::makeTlsTicketAuth,      obfs::makeTlsTicketAuthCompatible};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t pick = data[0];
    const size_t piece = 1 + data[1] * 7;
    data += 2;
    size -= 2;
    FixedEntropy entropy;
    TransformShared shared;
    shared.entropy = &entropy;
    TransformContext c;
    c.role = (pick & 0x80) ? Role::Server : Role::Client;
    c.key = std::vector<uint8_t>(16, 0x42);
    c.obfsParam = (pick & 0x40) ? "cdn.example.com" : "";
    c.host = "node.example.net";
    c.port = 443;
    c.ivOut = std::vector<uint8_t>(16, 1);
    c.shared = &shared;
    auto t = kMakers[pick % std::size(kMakers)](c);
    if (c.role == Role::Client) {
        Bytes first(60, 'f'), out;
        if (!t->encode(first.data(), first.size(), out))
            std::abort();
    }
    size_t given = 0;
    Bytes got;
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        given += n;
        bool sendBack = false;
        if (!t->decode(data + at, n, got, sendBack))
            break;
        if (got.size() > given)
            std::abort(); // more handed on than came in
        Bytes reply;
        if (sendBack && !t->encode(nullptr, 0, reply))
            break;
    }
    return 0;
}
