/*
 * Reads and writes an adapter's two optional text fields as a JSON object. toJson writes an absent
 * field as null, which fromJson reads back as absent, so a round trip gives an equal adapter.
 */
#include "api/vpn/NetworkAdapter.h"

namespace {

// A text field: absent or null gives nullopt; any other type is refused.
bool readText(const Json &json, const char *key, std::optional<QString> &out)
{
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return true;
    if (!it->is_string())
        return false;
    out = QString::fromStdString(it->get<std::string>());
    return true;
}

} // namespace

Result<NetworkAdapter> NetworkAdapter::fromJson(const Json &json)
{
    if (!json.is_object())
        return Result<NetworkAdapter>::failure(QStringLiteral("network adapter is not a JSON object"));
    NetworkAdapter adapter;
    if (!readText(json, "name", adapter.name) || !readText(json, "ip", adapter.ip))
        return Result<NetworkAdapter>::failure(QStringLiteral("network adapter field is not text"));
    return Result<NetworkAdapter>::success(std::move(adapter));
}

Json NetworkAdapter::toJson() const
{
    Json json = Json::object();
    json["name"] = name ? Json(name->toStdString()) : Json(nullptr);
    json["ip"] = ip ? Json(ip->toStdString()) : Json(nullptr);
    return json;
}
