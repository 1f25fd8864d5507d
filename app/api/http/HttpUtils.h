#pragma once

#include "api/http/JsonType.h"
#include "config/Sentence.h"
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

    // What a download must satisfy before it replaces the file at savePath.
    struct DownloadCheck {
        // The CRC-32 text the whole file must have (FileUtils::crc32's form); unchecked
        // when absent.
        std::optional<QString> crc32;
    };

    // Downloads an absolute https URL into savePath; true, or "download file exception" /
    // the HTTP status message. The file is written beside savePath under a temporary
    // name and renamed only when the whole file arrived within kMaxDownloadBytes and
    // kDownloadDeadlineMs and passed `check`, so a failure leaves the old file as it was.
    static QCoro::Task<Result<bool>> downloadFile(QString url, QString savePath, DownloadCheck check = {});

    // Adds the PEM certificates of Settings::caFile (if any) to the system's trust store
    // for every TLS connection of the process. Verification itself is never relaxed.
    // Called once at start: the files are read on a worker thread, so the first frame
    // does not wait for them (see holdTrustLoads), and every request awaits the result
    // before it goes out.
    static void installTrust();
    // Completes once the trust store of the last installTrust is in force.
    static QCoro::Task<void> trustReady();
    // While held, installTrust's reading waits, so that it does not compete with the
    // first frame; releasing starts what waits, and so does the first trustReady.
    static void holdTrustLoads(bool hold);

    // Watchdogs of every API request: the connection must be up within kConnectTimeoutMs,
    // the answer may fall silent for at most kReceiveTimeoutMs at a time, and the whole
    // request must be over within kTotalDeadlineMs, so a trickle cannot hold it for ever.
    static constexpr int kConnectTimeoutMs = 5000;
    static constexpr int kReceiveTimeoutMs = 3000;
    static constexpr int kTotalDeadlineMs = 20000;
    // No record comes near this; a longer answer is aborted while it arrives.
    static constexpr qint64 kMaxAnswerBytes = 4 * 1024 * 1024;
    // Rule files are a few hundred KiB; the cap leaves a hundredfold room.
    static constexpr qint64 kMaxDownloadBytes = 32 * 1024 * 1024;
    // A download may be silent this long, and must arrive at no less than
    // kDownloadMinBytesPerSecond on average: its deadline grows with the cap.
    static constexpr int kDownloadSilenceMs = 20000;
    static constexpr qint64 kDownloadMinBytesPerSecond = 256 * 1024;
    static constexpr int kDownloadDeadlineMs = int(kMaxDownloadBytes * 1000 / kDownloadMinBytesPerSecond);
    // The request log shows at most this much of an answer body.
    static constexpr int kLoggedBodyChars = 2048;

    // Test hook: every watchdog and deadline above runs at `scale` times its length
    // (1 as shipped), so tests never wait out real seconds.
    static void setTimeScale(double scale);
    // A watchdog's length under the current scale (at least 1 ms).
    static int scaled(int ms);

    // Why the configured API or web base may not be used, or "" when both are fine:
    // each must be an https origin; plain http only on a loopback address (tests).
    static QString baseProblem() { return baseSentence().english(); }
    // The same as a sentence the start error window shows in the user's language.
    static Sentence baseSentence();

    // A request-log line's text with session keys and passwords masked: the "_key",
    // "passwd" and "password" values of URL queries and of JSON text. For what does not
    // decode as JSON (URLs, error texts); answers go through answerForLog.
    static QString maskForLog(const QString &text);
    // An answer body as the request log shows it: decoded, its "_key", "passwd" and
    // "password" members masked wherever they sit (however the server spelled the key),
    // the whole "data" of an "accelerate" answer (node credentials) masked, encoded
    // again and cut to kLoggedBodyChars. A body that does not decode is masked as text.
    static QString answerForLog(const QString &op, const QByteArray &body);
};
