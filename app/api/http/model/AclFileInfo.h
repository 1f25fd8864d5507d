#pragma once

#include "api/http/model/Mode.h"

// One rule file the service lists: which routing mode it serves, where it lives in the
// support directory, where to fetch it and the CRC-32 its content must have.
struct AclFileInfo {
    std::optional<Mode> mode;         // "mode", written back only when present
    std::optional<QString> fileName;  // "file_name" (checked before it becomes a path)
    std::optional<QString> url;       // "url"
    std::optional<QString> checksum;  // "checksum", lowercase hex CRC-32 without leading zeros

    static Result<AclFileInfo> fromJson(const Json &json);
    Json toJson() const;

    static Result<QList<AclFileInfo>> listFromJson(const Json &json);

    bool operator==(const AclFileInfo &) const = default;
};
