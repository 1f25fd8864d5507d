/*
 * Reads and writes help articles. Both keys are optional text, and a non-string value fails the
 * item.
 */
#include "api/http/model/HelpItem.h"

Result<HelpItem> HelpItem::fromJson(const Json &json)
{
    if (auto object = recordjson::requireObject(json, "help item"); !object)
        return Result<HelpItem>::failure(object.error());
    HelpItem item;
    QString error;
    if (!recordjson::readText(json, "title", item.title, error)
        || !recordjson::readText(json, "detail", item.detail, error))
        return Result<HelpItem>::failure(error);
    return Result<HelpItem>::success(std::move(item));
}

Json HelpItem::toJson() const
{
    Json json = Json::object();
    // Both keys are always written, as null when absent.
    json["title"] = recordjson::text(title);
    json["detail"] = recordjson::text(detail);
    return json;
}

Result<QList<HelpItem>> HelpItem::listFromJson(const Json &json)
{
    // Accepts an array only, and the first undecodable article fails the whole list.
    return recordjson::listFromJson<HelpItem>(json, "help item");
}
