// Any bytes from a local program: the parsers ask for more, refuse, or accept within the
// bytes given; an accepted address written back parses to the same address.
#include "Socks5.h"

#include <cstdlib>

using namespace tarnfly::tunnel::socks5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Greeting g = parseGreeting(data, size);
    if (g.status == Parse::Ok && (g.consumed > size || g.consumed < 3))
        std::abort();
    const Request r = parseRequest(data, size);
    if (r.status == Parse::Ok) {
        if (r.consumed > size)
            std::abort();
        uint8_t out[kMaxAddressLength];
        const size_t n = writeAddress(r.address, out);
        const AddressParse again = parseAddress(out, n);
        if (n != r.consumed - 3 || again.status != Parse::Ok || again.consumed != n
            || again.address.host() != r.address.host() || again.address.port != r.address.port)
            std::abort();
        // A request cut short is never taken as a whole one.
        if (parseRequest(data, r.consumed - 1).status != Parse::NeedMore)
            std::abort();
    }
    const UdpHeader u = parseUdpHeader(data, size);
    if (u.status == Parse::Ok && u.consumed > size)
        std::abort();
    return 0;
}
