// Any JSON text through every record and list decoder of the node, update and help
// services: each ends as a record or a failure text; a decoded record encodes and
// decodes back to itself.
#include "api/http/model/AclFileInfo.h"
#include "api/http/model/HelpItem.h"
#include "api/http/model/NodeLink.h"
#include "api/http/model/VersionInfo.h"
#include "api/http/model/VpnConfig.h"

#include <cstdint>
#include <cstdlib>

namespace {

template <typename T>
void roundTrip(const Json &json)
{
    const auto record = T::fromJson(json);
    if (!record.ok()) {
        if (record.error().isEmpty())
            std::abort();
        return;
    }
    const auto again = T::fromJson(record->toJson());
    if (!again.ok() || !(again.value() == record.value()))
        std::abort();
}

template <typename T>
void list(const Json &json)
{
    const auto records = T::listFromJson(json);
    if (records.ok() && json.is_array() && size_t(records->size()) != json.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Json json = parseJsonBounded(reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size);
    if (json.is_discarded())
        return 0;
    roundTrip<NodeLink>(json);
    roundTrip<VpnConfig>(json);
    roundTrip<VersionInfo>(json);
    roundTrip<AclFileInfo>(json);
    roundTrip<Mode>(json);
    roundTrip<HelpItem>(json);
    list<NodeLink>(json);
    list<AclFileInfo>(json);
    list<HelpItem>(json);
    if (const auto info = VersionInfo::fromJson(json); info.ok())
        (void)VersionInfo::isNewer(info.value(), info.value());
    return 0;
}
