#pragma once

#include "api/http/JsonType.h"
#include "utils/Result.h"

#include <QString>

#include <optional>

// The login session: the "data" of the sign-in, sign-up and login answers, and the form
// in which the session is persisted. Every field may be absent.
struct Session {
    std::optional<QString> key;       // "_key": the login key, sent as the "_key" parameter
    std::optional<QString> email;     // "email": absent for a guest
    std::optional<qint64> emailBind;  // "email_bind": kept, not interpreted
    std::optional<qint64> userType;   // "user_type": 0 guest, 1 member, 2 VIP member

    static Result<Session> fromJson(const Json &json);
    Json toJson() const;

    bool operator==(const Session &) const = default;
};
