// Any bytes from the statistics port end as a sample or as a dropped datagram; a
// sample written back as JSON decodes to the same sample.
#include "api/vpn/Statdata.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const Result<Statdata> sample = decodeStatDatagram(bytes);
    if (sample) {
        const std::string text = sample.value().toJson().dump();
        const Result<Statdata> again = decodeStatDatagram(QByteArray::fromStdString(text));
        if (!again || !(again.value() == sample.value()))
            std::abort();
    } else if (sample.error().isEmpty()) {
        std::abort();
    }
    return 0;
}
