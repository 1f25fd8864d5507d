#pragma once

#include "api/http/model/RecordJson.h"

// A routing mode as the rule-file list describes it, with its names in both languages.
struct Mode {
    std::optional<QString> icon;   // "icon"
    std::optional<QString> cnName; // "cn_name"
    std::optional<QString> enName; // "en_name"
    std::optional<QString> cnDesc; // "cn_desc"
    std::optional<QString> enDesc; // "en_desc"

    static Result<Mode> fromJson(const Json &json);
    Json toJson() const;

    bool operator==(const Mode &) const = default;
};
