// Any bytes as a DNS answer: read within the message's bounds, and what is taken holds
// together (a name of at most 253 characters, no more addresses than the message has room
// for).
#include "DnsMessage.h"

#include <cstdlib>

using namespace tarnfly::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)dns::isQuery(data, size);
    const auto a = dns::parseAnswer(data, size);
    if (!a)
        return 0;
    if (a->name.size() > 254)
        std::abort();
    // Each address record takes at least 2 (name pointer) + 10 + its data bytes.
    if (a->v4.size() * 16 + a->v6.size() * 28 > size)
        std::abort();
    return 0;
}
