// Any bytes from a local program: the parser asks for more, refuses with a status it
// knows, or takes a head within the bytes given. A taken head is the same whatever follows
// it and is never taken cut short; the head it writes for the target is one head (no
// blank line inside for a second request to hide behind), with one Host line and none of
// the proxy's credentials.
#include "HttpProxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

using namespace tarnfly::tunnel;
using namespace tarnfly::tunnel::http;

namespace {

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Request r = parseRequest(data, size);
    if (r.status == Parse::NeedMore) {
        if (size >= kMaxHead)
            std::abort();
        return 0;
    }
    if (r.status == Parse::Bad) {
        if (r.refusal != 400 && r.refusal != 431 && r.refusal != 505)
            std::abort();
        return 0;
    }
    if (r.consumed == 0 || r.consumed > size || r.consumed > kMaxHead || data[r.consumed - 1] != '\n')
        std::abort();
    if (parseRequest(data, r.consumed - 1).status != Parse::NeedMore)
        std::abort();
    const Request alone = parseRequest(data, r.consumed);
    if (alone.status != Parse::Ok || alone.consumed != r.consumed || alone.forward != r.forward
        || alone.target.host() != r.target.host() || alone.target.port != r.target.port)
        std::abort();
    if (r.target.port == 0 || r.target.host().empty()
        || (r.target.type == socks5::AddressType::Domain && r.target.domain.size() > 255))
        std::abort();
    // The target goes to the node as a SOCKS address; it must come back unchanged.
    uint8_t out[socks5::kMaxAddressLength];
    const size_t n = socks5::writeAddress(r.target, out);
    const socks5::AddressParse again = socks5::parseAddress(out, n);
    if (again.status != Parse::Ok || again.address.host() != r.target.host() || again.address.port != r.target.port)
        std::abort();
    if (r.connect) {
        if (!r.forward.empty())
            std::abort();
        return 0;
    }
    const std::string &f = r.forward;
    if (f.size() < 4 || f.compare(f.size() - 4, 4, "\r\n\r\n") != 0 || f.find("\r\n\r\n") != f.size() - 4)
        std::abort();
    if (count(f, "\n") != count(f, "\r\n") || count(f, "\r") != count(f, "\r\n"))
        std::abort(); // every line ends in CRLF and no bare CR or LF is left to split one
    std::string lower = f;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (count(lower, "\r\nhost:") != 1 || count(lower, "\r\nconnection:") != 1
        || lower.find("\r\nproxy-authorization:") != std::string::npos
        || lower.find("\r\nproxy-connection:") != std::string::npos)
        std::abort();
    const size_t sp = f.find(' ');
    if (sp == std::string::npos || sp + 1 >= f.size() || f[sp + 1] != '/')
        std::abort();
    return 0;
}
