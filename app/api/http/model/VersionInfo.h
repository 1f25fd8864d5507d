#pragma once

#include "api/http/model/RecordJson.h"

// A build of the application: the newest one the server announces, or the running one
// (start-up fills name and code from the installed application).
struct VersionInfo {
    std::optional<QString> versionName; // "version_name"
    std::optional<QString> versionCode; // "version_code", decimal digits: the build number
    std::optional<int> updateType;      // "update_type", 2 = upgrade required
    std::optional<QString> message;     // "message", carried and logged only
    std::optional<QString> url;         // "url", the download page

    static constexpr int kRequiredUpdate = 2;
    bool isRequired() const { return updateType == kRequiredUpdate; }

    static Result<VersionInfo> fromJson(const Json &json);
    Json toJson() const;

    // The build number as an integer. Only plain decimal digits count (no blanks, no
    // sign), so that "12" vs "9" compares as numbers and odd server texts are refused
    // instead of guessed at.
    Result<qint64> buildNumber() const;

    // Whether `offered` is a higher build than `running`; a failure when either code is
    // missing or not a decimal integer.
    static Result<bool> isNewer(const VersionInfo &running, const VersionInfo &offered);

    bool operator==(const VersionInfo &) const = default;
};
