#pragma once

#include "utils/Result.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

using Json = nlohmann::ordered_json;
using HttpData = QMap<QString, QString>;

// The one way the app talks to the provider's API server: common query parameters on
// every request, the response envelope unwrapped, every failure a short text.
class HttpUtils {
public:
    // Sets one common parameter ("UUID", "platform", "version", "code", "lang", "_key").
    static void setParameter(const QString &name, const QString &value);
    // The current common parameters over their defaults (what the next request carries).
    static HttpData parameters();

    // The envelope's "data" (nullopt when the answer has none), or the failure text.
    static QCoro::Task<Result<std::optional<Json>>> get(QString path, std::optional<HttpData> data = {});
    static QCoro::Task<Result<std::optional<Json>>> post(QString path, std::optional<HttpData> data = {});

    // Downloads an absolute URL into savePath; true, or "download file exception" /
    // the HTTP status message.
    static QCoro::Task<Result<bool>> downloadFile(QString url, QString savePath);
};
