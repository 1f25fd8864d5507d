/*
 * Decodes and encodes one rule-file entry and whole lists of them, delegating the nested routing
 * mode to Mode.
 */
#include "api/http/model/AclFileInfo.h"

Result<AclFileInfo> AclFileInfo::fromJson(const Json &json)
{
    if (auto object = recordjson::requireObject(json, "acl file"); !object)
        return Result<AclFileInfo>::failure(object.error());
    AclFileInfo info;
    // The mode is decoded only when present and non-null, and its error is prefixed with "mode: ".
    if (const auto it = json.find("mode"); it != json.end() && !it->is_null()) {
        auto mode = Mode::fromJson(*it);
        if (!mode)
            return Result<AclFileInfo>::failure(QStringLiteral("mode: ") + mode.error());
        info.mode = std::move(mode).value();
    }
    QString error;
    if (!recordjson::readText(json, "file_name", info.fileName, error)
        || !recordjson::readText(json, "url", info.url, error)
        || !recordjson::readText(json, "checksum", info.checksum, error))
        return Result<AclFileInfo>::failure(error);
    return Result<AclFileInfo>::success(std::move(info));
}

Json AclFileInfo::toJson() const
{
    Json json = Json::object();
    if (mode)
        json["mode"] = mode->toJson();
    // Unlike mode, these three keys are always written, with absent values as null.
    json["file_name"] = recordjson::text(fileName);
    json["url"] = recordjson::text(url);
    json["checksum"] = recordjson::text(checksum);
    return json;
}

Result<QList<AclFileInfo>> AclFileInfo::listFromJson(const Json &json)
{
    // A bad element fails the list and is named by its index, as in "acl file[2]: ...".
    return recordjson::listFromJson<AclFileInfo>(json, "acl file");
}
