#pragma once

#include "api/http/JsonType.h"
#include "utils/Result.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

#include <optional>

using HttpData = QMap<QString, QString>;

// The one way the app talks to the provider's API server: common query parameters on
// every request, the response envelope unwrapped, every failure a short text.
class HttpUtils {
public:
    // Sets one common parameter ("UUID", "platform", "version", "code", "lang", "_key").
    static void setParameter(const QString &name, const QString &value);
    // The current common parameters over their defaults (what the next request carries).
    static HttpData parameters();
    // Forgets every parameter set so far (the defaults apply again); for tests.
    static void clearParameters();

    // The envelope's "data" (nullopt when the answer has none), or the failure text.
    static QCoro::Task<Result<std::optional<Json>>> get(QString path, std::optional<HttpData> data = {});
    static QCoro::Task<Result<std::optional<Json>>> post(QString path, std::optional<HttpData> data = {});

    // Downloads an absolute URL into savePath; true, or "download file exception" /
    // the HTTP status message.
    // The file is written beside savePath under a temporary name and renamed only when
    // the download succeeded, so a failure never leaves a truncated file behind.
    static QCoro::Task<Result<bool>> downloadFile(QString url, QString savePath);
    // The same with another limit of silence: a server that sends nothing for that long
    // fails the download, so a stalled rule file cannot hold a connect in "opening".
    static QCoro::Task<Result<bool>> downloadFile(QString url, QString savePath, int silenceMs);
    static constexpr int kDownloadSilenceMs = 20000;

    // Adds the PEM certificates of Settings::caFile (if any) to the system's trust store
    // for every TLS connection of the process. Verification itself is never relaxed.
    // Called once at start, before the first request.
    static void installTrust();

    // Connect time-out, then the longest silence tolerated while an answer arrives.
    static constexpr int kConnectTimeoutMs = 5000;
    static constexpr int kReceiveTimeoutMs = 3000;

    // A request-log line's text with session keys and passwords masked: the "_key",
    // "passwd" and "password" values of URL queries and of JSON bodies.
    static QString maskForLog(const QString &text);
};
