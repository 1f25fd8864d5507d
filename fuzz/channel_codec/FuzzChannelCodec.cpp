// Any bytes given to the channel decoder end as a value or as nothing; a value
// encodes back to the same bytes.
#include "tarnfly/channel/StandardCodec.h"

#include <cstdint>
#include <cstdlib>

using tarnfly::channel::StandardCodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    if (const auto v = StandardCodec::decode(bytes)) {
        const auto again = StandardCodec::encode(*v);
        // Maps re-encode in key order and UTF-8 is normalised, so compare values, not bytes.
        if (!again || StandardCodec::decode(*again) != v)
            std::abort();
    }
    (void)StandardCodec::decodeMethodCall(bytes);
    return 0;
}
