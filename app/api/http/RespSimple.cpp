/*
 * Decodes and encodes the answer envelope. unwrap turns one raw answer into the envelope's data or
 * a message, in this order: HTTP status, content type, depth-bounded parse of the body, envelope
 * decoding, and finally "status".
 */
#include "api/http/RespSimple.h"

#include "api/http/model/RecordJson.h"

using namespace recordjson;

Result<RespSimple> RespSimple::fromJson(const Json &json)
{
    if (!json.is_object())
        return Result<RespSimple>::failure(QStringLiteral("RespSimple: not a JSON object"));
    RespSimple r;
    QString problem;
    // Any mistyped key fails the whole envelope. "code" is read as qint64, so an integer beyond
    // that range is refused rather than wrapped.
    if (!readText(json, "status", r.status, problem) || !readInt(json, "code", r.code, problem)
        || !readText(json, "message", r.message, problem))
        return Result<RespSimple>::failure(QStringLiteral("RespSimple: ") + problem);
    // A null "data" stays absent, so a success carrying "data": null unwraps to nullopt.
    if (const auto it = json.find("data"); it != json.end() && !it->is_null())
        r.data = *it;
    if (const auto it = json.find("error"); it != json.end() && !it->is_null())
        r.error = *it;
    return Result<RespSimple>::success(std::move(r));
}

Json RespSimple::toJson() const
{
    Json j = Json::object();
    writeText(j, "status", status);
    writeInt(j, "code", code);
    writeText(j, "message", message);
    if (data)
        j["data"] = *data;
    if (error)
        j["error"] = *error;
    return j;
}

bool RespSimple::isJsonContentType(const QByteArray &contentType)
{
    // Parameters after ';' are dropped and case is ignored. "Application/JSON; charset=utf-8"
    // becomes "application/json" and matches, while a bare "+json" has no '/' and is refused.
    QByteArray mime = contentType;
    if (const qsizetype semi = mime.indexOf(';'); semi >= 0)
        mime.truncate(semi);
    mime = mime.trimmed().toLower();
    return mime == "application/json" || mime == "text/json" || (mime.endsWith("+json") && mime.contains('/'));
}

Result<std::optional<Json>> RespSimple::unwrap(int httpStatus, const QString &reasonPhrase,
                                               const QByteArray &contentType, const QByteArray &body)
{
    using R = Result<std::optional<Json>>;
    const QString error = QStringLiteral("error");
    // A 404 yields "error", while a 204 with reason "No Content" yields "No Content".
    if (httpStatus != 200) {
        // Another success status carries no envelope worth reading; its reason phrase
        // is the best text there is.
        if (httpStatus > 200 && httpStatus < 300)
            return R::failure(reasonPhrase.isEmpty() ? error : reasonPhrase);
        return R::failure(error);
    }
    if (!isJsonContentType(contentType))
        return R::failure(error);
    const Json json = parseJsonBounded(body.constBegin(), body.constEnd());
    if (json.is_discarded() || !json.is_object())
        return R::failure(error);
    const auto envelope = fromJson(json);
    if (!envelope)
        return R::failure(error);
    // Only an exact, case-sensitive "success" counts; a missing status is a failure.
    if (envelope->status && *envelope->status == QLatin1String("success"))
        return R::success(envelope->data);
    // An absent or empty message falls back to "error".
    const QString &message = envelope->message ? *envelope->message : error;
    return R::failure(message.isEmpty() ? error : message);
}
