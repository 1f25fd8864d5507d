/*
 * Converts one purchased plan between JSON and Order. Decoding is strict about types, and encoding
 * omits absent fields.
 */
#include "api/http/model/Order.h"

#include "api/http/model/RecordJson.h"

using namespace recordjson;

Result<Order> Order::fromJson(const Json &json)
{
    if (!json.is_object())
        return Result<Order>::failure(QStringLiteral("Order: not a JSON object"));
    Order o;
    QString problem;
    // Keys are checked in order, and the first mistyped one fails the order; for example
    // "used_flow": 1.5 is not an integer.
    if (!readText(json, "goods_cate", o.goodsCate, problem) || !readText(json, "goods_name", o.goodsName, problem)
        || !readInt(json, "used_flow", o.usedFlow, problem) || !readInt(json, "usable_flow", o.usableFlow, problem)
        || !readText(json, "expired_at", o.expiredAt, problem) || !readInt(json, "order_lock", o.orderLock, problem))
        return Result<Order>::failure(QStringLiteral("Order: ") + problem);
    return Result<Order>::success(std::move(o));
}

Json Order::toJson() const
{
    Json j = Json::object();
    writeText(j, "goods_cate", goodsCate);
    writeText(j, "goods_name", goodsName);
    // Flow counts are written as 64-bit integers, so large byte counts come back unchanged after a
    // round trip.
    writeInt(j, "used_flow", usedFlow);
    writeInt(j, "usable_flow", usableFlow);
    writeText(j, "expired_at", expiredAt);
    writeInt(j, "order_lock", orderLock);
    return j;
}
