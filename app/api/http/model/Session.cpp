/*
 * Converts the login session between JSON and Session. Unlike Order, its encoding keeps every key,
 * with absent values as null.
 */
#include "api/http/model/Session.h"

#include "api/http/model/RecordJson.h"

using namespace recordjson;

Result<Session> Session::fromJson(const Json &json)
{
    if (!json.is_object())
        return Result<Session>::failure(QStringLiteral("Session: not a JSON object"));
    Session s;
    QString problem;
    // Any mistyped key fails the session, and the two integer fields accept the full qint64 range.
    if (!readText(json, "_key", s.key, problem) || !readText(json, "email", s.email, problem)
        || !readInt(json, "email_bind", s.emailBind, problem) || !readInt(json, "user_type", s.userType, problem))
        return Result<Session>::failure(QStringLiteral("Session: ") + problem);
    return Result<Session>::success(std::move(s));
}

Json Session::toJson() const
{
    // All four keys always, absent ones as null, as the other stored records write them.
    Json j = Json::object();
    j["_key"] = text(key);
    j["email"] = text(email);
    // integer() takes an optional<int>, so writing the value directly keeps all 64 bits.
    j["email_bind"] = emailBind ? Json(*emailBind) : Json(nullptr);
    j["user_type"] = userType ? Json(*userType) : Json(nullptr);
    return j;
}
