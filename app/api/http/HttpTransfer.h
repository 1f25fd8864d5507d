#pragma once

// The transport under every request of the service client: which origins requests may
// go to, and one transfer kept within its limits. Used by the API requests
// (HttpUtils.cpp), the trust store (HttpTrust.cpp) and downloads (HttpDownload.cpp).

#include "api/http/HttpUtils.h"
#include "config/Sentence.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <utility>

// The service client's log, and its request log (written in every build, masked).
Q_DECLARE_LOGGING_CATEGORY(lcHttpUtils)
Q_DECLARE_LOGGING_CATEGORY(lcHttpRequest)

namespace httptransport {

// Why `base` may not be used as the origin of requests: it must be https, and plain
// http is tolerated only on this machine (the stand-in in tests). Empty when fine.
Sentence originSentence(const char *name, const QString &base);
// The same in English, for the log.
QString originProblem(const char *name, const QString &base);
bool sameOrigin(const QUrl &a, const QUrl &b);

// A request whose redirects wait for Transfer's origin rule.
QNetworkRequest limitedRequest(const QUrl &url);

// The coroutines below resume from inside a reply's own signals (finished, or abort()
// called by a watchdog), so the client and its reply must not be deleted while that
// call is still on the stack: they go on the next turn of the event loop.
struct DeleteLater {
    void operator()(QObject *o) const { o->deleteLater(); }
};

struct Limits {
    int connectMs;  // until the connection is up and the request written
    int silenceMs;  // the longest silence while the answer arrives
    int totalMs;    // the whole transfer, however steadily it trickles
    qint64 maxBytes;
};

// Keeps one reply within its limits while it runs: three watchdogs, the size cap and
// the redirect rule. The body goes to `sink` as it arrives, never piled up here; a
// sink that returns false ends the transfer. Lives on the awaiting coroutine's frame.
class Transfer {
    static constexpr qint64 kReadBufferBytes = 256 * 1024;

public:
    using Sink = std::function<bool(const QByteArray &)>;

    Transfer(QNetworkReply *reply, const Limits &limits, Sink sink) : r_(reply), limits_(limits), sink_(std::move(sink))
    {
        // Qt stops reading from the socket while this much waits unread, so an answer
        // is never buffered beyond it whatever the server sends, however long this thread
        // is busy elsewhere. Qt's network thread learns the size only from a change made
        // once the request runs there (a size set before is kept on this side alone and
        // the thread reads on unbounded), so it is told again at the first sign of life
        // from that thread, before any answer can arrive.
        r_->setReadBufferSize(kReadBufferBytes);
        QObject::connect(r_, &QNetworkReply::socketStartedConnecting, &silenceTimer_, [this] { limitReads(); });
        const QUrl origin = r_->request().url();
        connectTimer_.setSingleShot(true);
        silenceTimer_.setSingleShot(true);
        totalTimer_.setSingleShot(true);
        QObject::connect(&connectTimer_, &QTimer::timeout, r_, [this] { stop(QStringLiteral("connect time-out")); });
        QObject::connect(&silenceTimer_, &QTimer::timeout, r_, [this] { stop(QStringLiteral("receive time-out")); });
        QObject::connect(&totalTimer_, &QTimer::timeout, r_, [this] { stop(QStringLiteral("deadline passed")); });
        const auto progress = [this] {
            limitReads();
            connectTimer_.stop();
            silenceTimer_.start(limits_.silenceMs);
        };
        QObject::connect(r_, &QNetworkReply::encrypted, &silenceTimer_, progress);
        QObject::connect(r_, &QNetworkReply::requestSent, &silenceTimer_, progress);
        QObject::connect(r_, &QNetworkReply::uploadProgress, &silenceTimer_, progress);
        QObject::connect(r_, &QNetworkReply::downloadProgress, &silenceTimer_, progress);
        QObject::connect(r_, &QNetworkReply::metaDataChanged, &silenceTimer_, [this, progress] {
            progress();
            // A length announced beyond the cap is refused before any of it is read.
            const QVariant length = r_->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > limits_.maxBytes)
                stop(QStringLiteral("answer announced as %1 bytes, over the limit of %2")
                             .arg(length.toLongLong())
                             .arg(limits_.maxBytes));
        });
        QObject::connect(r_, &QNetworkReply::readyRead, &silenceTimer_, [this, progress] {
            progress();
            drain();
        });
        // Redirects stay on the origin the request was made for: a sign-in re-posted to
        // another server would hand it the e-mail and password hash.
        QObject::connect(r_, &QNetworkReply::redirected, &silenceTimer_, [this, origin](const QUrl &to) {
            if (sameOrigin(origin, to))
                Q_EMIT r_->redirectAllowed();
            else
                stop(QStringLiteral("redirect to another origin refused: ") + HttpUtils::maskForLog(to.toString()));
        });
        connectTimer_.start(limits_.connectMs);
        totalTimer_.start(limits_.totalMs);
    }

    // After the reply finished: the rest of the body, and the watchdogs off.
    void finish()
    {
        connectTimer_.stop();
        silenceTimer_.stop();
        totalTimer_.stop();
        if (why_.isEmpty())
            drain();
    }

    // Why a watchdog or a limit ended the transfer; empty when none did.
    const QString &why() const { return why_; }
    qint64 received() const { return received_; }

private:
    void limitReads()
    {
        if (std::exchange(readsLimited_, true))
            return;
        r_->setReadBufferSize(kReadBufferBytes);
    }

    void drain()
    {
        if (!why_.isEmpty())
            return;
        const QByteArray chunk = r_->readAll();
        if (chunk.isEmpty())
            return;
        received_ += chunk.size();
        if (received_ > limits_.maxBytes) {
            stop(QStringLiteral("answer over the limit of %1 bytes (%2 read)").arg(limits_.maxBytes).arg(received_));
            return;
        }
        if (!sink_(chunk))
            stop(QStringLiteral("answer could not be kept"));
    }

    void stop(const QString &why)
    {
        if (!why_.isEmpty())
            return;
        why_ = why;
        r_->abort();
    }

    QNetworkReply *r_;
    Limits limits_;
    Sink sink_;
    QTimer connectTimer_;
    QTimer silenceTimer_;
    QTimer totalTimer_;
    QString why_;
    qint64 received_ = 0;
    bool readsLimited_ = false;
};

} // namespace httptransport
