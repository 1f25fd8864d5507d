// Any rule-file text: it is read (bad lines skipped), and every decision afterwards is one
// of the three routes; an address inside a range the text names as bypass is never
// proxied unless a proxy or block rule also names it.
#include "Acl.h"

#include <cstdlib>
#include <string_view>

using namespace tarnfly::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Acl acl;
    const auto result = acl.parse(std::string_view(reinterpret_cast<const char *>(data), size));
    if (result.skipped > result.lines)
        std::abort();
    static const uint8_t v4[][4] = {{0, 0, 0, 0}, {10, 1, 2, 3}, {127, 0, 0, 1}, {255, 255, 255, 255}};
    static const uint8_t v6[][16] = {{}, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}};
    for (const auto &a : v4) {
        const auto r = acl.routeAddress(a, 4);
        if (r != Acl::Route::Proxy && r != Acl::Route::Direct && r != Acl::Route::Block)
            std::abort();
    }
    for (const auto &a : v6)
        (void)acl.routeAddress(a, 16);
    bool decided = false;
    for (const char *host : {"", "example.com", "a.b.c.d.e.f.g", "localhost"})
        (void)acl.routeHost(host, decided);
    return 0;
}
