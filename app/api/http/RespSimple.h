#pragma once

#include "api/http/JsonType.h"
#include "utils/Result.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The envelope around every API answer. Only "status" and "message" steer the client;
// "code" and "error" are kept for the request log.
struct RespSimple {
    std::optional<QString> status;
    std::optional<qint64> code;
    std::optional<QString> message;
    std::optional<Json> data;
    std::optional<Json> error;

    // Strict about the types of the keys the client reads; a missing or null key is absent.
    static Result<RespSimple> fromJson(const Json &json);
    Json toJson() const;

    // The outcome of one answer, given what the transport saw: the HTTP status and
    // its reason phrase, the content type and the body. The envelope's "data" (nullopt
    // when absent) on success; otherwise the server's message, the reason phrase of a
    // non-200 success status, or "error".
    static Result<std::optional<Json>> unwrap(int httpStatus, const QString &reasonPhrase,
                                              const QByteArray &contentType, const QByteArray &body);

    // Whether a Content-Type header names JSON ("application/json", "text/json", "...+json").
    static bool isJsonContentType(const QByteArray &contentType);
};
