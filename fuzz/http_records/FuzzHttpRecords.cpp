// Any answer body goes through the envelope and the account record decoders without
// a crash; whatever a decoder accepts encodes and decodes back to the same record.
#include "api/http/RespSimple.h"
#include "api/http/model/AccountInfo.h"
#include "api/http/model/Order.h"
#include "api/http/model/Session.h"

#include <cstdint>
#include <cstdlib>

namespace {

template <typename T>
void roundTrip(const Json &json)
{
    const auto first = T::fromJson(json);
    if (!first)
        return;
    const Json encoded = first->toJson();
    const auto second = T::fromJson(encoded);
    if (!second || !(second.value() == first.value()) || second->toJson() != encoded)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the transport's view of the answer; the rest is the body.
    const uint8_t mode = data[0];
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    static const int statuses[] = {200, 200, 200, 203, 204, 404};
    static const char *const types[] = {"application/json", "text/json; charset=utf-8", "application/x+json", "text/html"};
    const int status = statuses[mode % 6];
    const auto outcome = RespSimple::unwrap(status, QStringLiteral("Reason"), types[(mode / 6) % 4], body);
    if (outcome && status != 200)
        std::abort(); // only a 200 answer can succeed
    if (!outcome && outcome.error().isEmpty())
        std::abort(); // every failure carries a text
    (void)RespSimple::isJsonContentType(body);

    const Json json = parseJsonBounded(body.constBegin(), body.constEnd());
    if (json.is_discarded())
        return 0;
    roundTrip<Session>(json);
    roundTrip<AccountInfo>(json);
    roundTrip<Order>(json);
    if (const auto envelope = RespSimple::fromJson(json)) {
        const auto again = RespSimple::fromJson(envelope->toJson());
        if (!again || again->toJson() != envelope->toJson())
            std::abort();
    }
    return 0;
}
