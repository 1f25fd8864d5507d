#pragma once

#include "utils/Result.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

using Json = nlohmann::ordered_json;

// One network interface of the machine: its system name and the text of its first
// address. A fresh adapter has both absent (shown as empty text).
struct NetworkAdapter {
    std::optional<QString> name;
    std::optional<QString> ip;

    // "name" and "ip", each a text or absent (null counts as absent).
    static Result<NetworkAdapter> fromJson(const Json &json);
    Json toJson() const;

    bool operator==(const NetworkAdapter &) const = default;
};
