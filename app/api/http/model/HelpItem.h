#pragma once

#include "api/http/model/RecordJson.h"

// One help article: a heading and a plain-text body.
struct HelpItem {
    std::optional<QString> title;  // "title"
    std::optional<QString> detail; // "detail"

    static Result<HelpItem> fromJson(const Json &json);
    Json toJson() const;

    static Result<QList<HelpItem>> listFromJson(const Json &json);

    bool operator==(const HelpItem &) const = default;
};
