#pragma once

#include "api/http/JsonType.h"
#include "utils/Result.h"
#include "api/http/model/Order.h"

#include <QList>
#include <QString>

#include <optional>

// The account as the account query reports it. Every field may be absent; "orders" is
// absent when the answer has no such key and an empty list when the key holds one.
struct AccountInfo {
    std::optional<QString> email;        // "email"
    std::optional<qint64> emailBind;     // "email_bind": not interpreted
    std::optional<qint64> userType;      // "user_type": as in Session
    std::optional<QList<Order>> orders;  // "orders": in the server's order

    static Result<AccountInfo> fromJson(const Json &json);
    Json toJson() const;

    bool operator==(const AccountInfo &) const = default;
};
