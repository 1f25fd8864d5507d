#pragma once

#include "api/http/JsonType.h"
#include "utils/Result.h"

#include <QString>

#include <optional>

// One purchased plan of an account. Every field may be absent.
struct Order {
    std::optional<QString> goodsCate;   // "goods_cate": plan category, shown as a label
    std::optional<QString> goodsName;   // "goods_name"
    std::optional<qint64> usedFlow;     // "used_flow": bytes used
    std::optional<qint64> usableFlow;   // "usable_flow": bytes still available
    std::optional<QString> expiredAt;   // "expired_at": as the server writes it
    std::optional<qint64> orderLock;    // "order_lock": plan status code

    static Result<Order> fromJson(const Json &json);
    Json toJson() const;

    bool operator==(const Order &) const = default;
};
