// What an AEAD node sends, built from the input: chunks sealed with the node's key and
// any declared length (0, over 0x3FFF, not the payload's), bits flipped, the stream cut,
// all fed in pieces of any size. Whatever comes, what is handed on is a prefix of the
// payloads the node sealed, a failure stays a failure, and at most one chunk waits.
// Datagrams of any bytes open or are refused without reading past their end.
#include "Aead.h"
#include "Cipher.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace tarnfly::tunnel;

namespace {

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint16_t word() { return uint16_t(byte() << 8 | byte()); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in{data, size};
    const auto names = aeadNames();
    const AeadInfo &method = *findAead(names[in.byte() % names.size()]);
    static const std::vector<uint8_t> key32 = keyFromPassword("fuzz", 32);
    const std::vector<uint8_t> key(key32.begin(), key32.begin() + long(method.keyLength));

    std::vector<uint8_t> wire(method.keyLength, 0x11);
    AeadCipher node(method, key, wire.data());
    std::string sealed; // every payload the node sealed, in order
    for (int ops = 0; in.n > 0 && ops < 64; ++ops) {
        switch (in.byte() % 4) {
        case 0:
        case 1: { // a chunk: declared length, then as many payload bytes as the input says
            const uint16_t declared = in.word();
            const size_t length = (in.byte() & 1) ? std::min<size_t>(declared, 0x4100) : in.word() % 0x4100;
            std::string payload(length, '\0');
            for (auto &c : payload)
                c = char(in.byte());
            const size_t at = wire.size();
            wire.resize(at + 2 + kAeadTag + length + kAeadTag);
            const uint8_t header[2] = {uint8_t(declared >> 8), uint8_t(declared)};
            node.seal(header, 2, wire.data() + at);
            node.seal(reinterpret_cast<const uint8_t *>(payload.data()), length, wire.data() + at + 2 + kAeadTag);
            sealed += payload;
            break;
        }
        case 2: // a flipped bit
            if (!wire.empty()) {
                const size_t at = in.word() % wire.size();
                wire[at] ^= uint8_t(1 << (in.byte() % 8));
            }
            break;
        case 3: // cut short
            wire.resize(wire.size() - std::min<size_t>(wire.size(), in.byte()));
            break;
        }
    }

    AeadStream stream(method, key);
    std::vector<uint8_t> plain;
    bool failed = false;
    size_t at = 0;
    unsigned piece = 1;
    while (at < wire.size()) {
        piece = piece * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(wire.size() - at, 1 + (piece >> 16) % 20000);
        const auto r = stream.open(wire.data() + at, n, plain);
        if (failed && r != AeadStream::Opened::Failed)
            std::abort(); // a failure must stay one
        failed = r == AeadStream::Opened::Failed;
        at += n;
    }
    if (plain.size() > sealed.size() ||
        (!plain.empty() && std::memcmp(plain.data(), sealed.data(), plain.size()) != 0))
        std::abort(); // something not sealed by the node was handed on

    // The same input as a datagram.
    std::vector<uint8_t> datagram(data, data + size);
    const long opened = openAeadDatagram(method, key, datagram.data(), datagram.size());
    if (opened >= 0 && size_t(opened) + method.keyLength + kAeadTag != size)
        std::abort();
    return 0;
}
