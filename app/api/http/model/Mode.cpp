/*
 * Converts a routing mode between JSON and Mode: five optional text keys, each read with the same
 * absent-or-null rule.
 */
#include "api/http/model/Mode.h"

Result<Mode> Mode::fromJson(const Json &json)
{
    if (auto object = recordjson::requireObject(json, "mode"); !object)
        return Result<Mode>::failure(object.error());
    Mode mode;
    QString error;
    // Reading stops at the first key that is not a string, and the error names that key.
    if (!recordjson::readText(json, "icon", mode.icon, error)
        || !recordjson::readText(json, "cn_name", mode.cnName, error)
        || !recordjson::readText(json, "en_name", mode.enName, error)
        || !recordjson::readText(json, "cn_desc", mode.cnDesc, error)
        || !recordjson::readText(json, "en_desc", mode.enDesc, error))
        return Result<Mode>::failure(error);
    return Result<Mode>::success(std::move(mode));
}

Json Mode::toJson() const
{
    Json json = Json::object();
    // All five keys are written, absent ones as null, so the encoding always carries the full set
    // of keys.
    json["icon"] = recordjson::text(icon);
    json["cn_name"] = recordjson::text(cnName);
    json["en_name"] = recordjson::text(enName);
    json["cn_desc"] = recordjson::text(cnDesc);
    json["en_desc"] = recordjson::text(enDesc);
    return json;
}
