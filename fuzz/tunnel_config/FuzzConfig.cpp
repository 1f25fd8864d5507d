// Any "ssr.json" text: a configuration whose every value the tunnel can act on, or an
// error message, never both and never neither.
#include "Cipher.h"
#include "Config.h"

#include <cstdlib>
#include <string_view>

using namespace tarnfly::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto r = parseConfig(std::string_view(reinterpret_cast<const char *>(data), size), "/c");
    if (r.config.has_value() == !r.error.empty())
        std::abort();
    if (r.config) {
        const Config &c = *r.config;
        if (!findCipher(c.method) || c.serverPort == 0 || c.server.empty() || c.idleTimeout < 1
            || c.connectTimeout < 1 || c.udpTimeout < 1 || c.aclFile.empty())
            std::abort();
    }
    return 0;
}
