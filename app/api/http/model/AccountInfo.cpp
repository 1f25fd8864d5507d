/*
 * Converts the account record between JSON and AccountInfo, decoding the nested orders with
 * Order::fromJson and encoding them with Order::toJson. Absent scalar fields are left out when
 * writing, not written as null.
 */
#include "api/http/model/AccountInfo.h"

#include "api/http/model/RecordJson.h"

using namespace recordjson;

Result<AccountInfo> AccountInfo::fromJson(const Json &json)
{
    if (!json.is_object())
        return Result<AccountInfo>::failure(QStringLiteral("AccountInfo: not a JSON object"));
    AccountInfo a;
    QString problem;
    // Stops at the first mistyped key, and the problem text is prefixed with the record's name.
    if (!readText(json, "email", a.email, problem) || !readInt(json, "email_bind", a.emailBind, problem)
        || !readInt(json, "user_type", a.userType, problem))
        return Result<AccountInfo>::failure(QStringLiteral("AccountInfo: ") + problem);
    // A missing or null "orders" leaves the field absent, while [] yields an empty list, so the
    // two cases stay distinct through a round trip.
    if (const auto it = json.find("orders"); it != json.end() && !it->is_null()) {
        if (!it->is_array())
            return Result<AccountInfo>::failure(QStringLiteral("AccountInfo: \"orders\" is not a list"));
        QList<Order> orders;
        orders.reserve(qsizetype(it->size()));
        for (const Json &element : *it) {
            auto order = Order::fromJson(element);
            // One bad order fails the whole account; no partial list is kept.
            if (!order)
                return Result<AccountInfo>::failure(QStringLiteral("AccountInfo: ") + order.error());
            orders.append(std::move(order).value());
        }
        a.orders = std::move(orders);
    }
    return Result<AccountInfo>::success(std::move(a));
}

Json AccountInfo::toJson() const
{
    Json j = Json::object();
    writeText(j, "email", email);
    writeInt(j, "email_bind", emailBind);
    writeInt(j, "user_type", userType);
    if (orders) {
        Json list = Json::array();
        for (const Order &o : *orders)
            list.push_back(o.toJson());
        j["orders"] = std::move(list);
    }
    return j;
}
