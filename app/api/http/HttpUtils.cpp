#include "api/http/HttpUtils.h"

#include "api/http/RespSimple.h"

#include "tarnfly/Sensitive.h"
#include "tarnfly/Settings.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>
#include <QFuture>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <vector>
#include <memory>

Q_LOGGING_CATEGORY(lcHttpUtils, "app.httputils")
// The request log: written in every build, with keys and passwords masked.
Q_LOGGING_CATEGORY(lcHttpRequest, "console.http")

namespace {

const QByteArray kFormContentType = QByteArrayLiteral("application/x-www-form-urlencoded;charset=utf-8");

HttpData &setParameters()
{
    static HttpData map;
    return map;
}

double &timeScale()
{
    static double scale = 1.0;
    return scale;
}

// Query and form values are percent-encoded in full (RFC 3986 unreserved characters
// only), so '&', '=', '+' and '#' in a value can never split or end a parameter.
QByteArray encodePairs(const HttpData &pairs)
{
    QByteArray out;
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it) {
        if (!out.isEmpty())
            out += '&';
        out += QUrl::toPercentEncoding(it.key()) + '=' + QUrl::toPercentEncoding(it.value());
    }
    return out;
}

// The base address joined with a path that carries the operation in its own query
// ("/v1/?op=login"); the given parameters are appended to that query.
QUrl buildUrl(const QString &path, const HttpData &query)
{
    QString base = tarnfly::Settings::current().apiBase;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QString relative = path;
    if (!relative.startsWith(QLatin1Char('/')))
        relative.prepend(QLatin1Char('/'));
    QUrl url(base + relative, QUrl::StrictMode);
    const QByteArray extra = encodePairs(query);
    if (!extra.isEmpty()) {
        const QString own = url.query(QUrl::FullyEncoded);
        url.setQuery(own.isEmpty() ? QString::fromLatin1(extra) : own + QLatin1Char('&') + QString::fromLatin1(extra),
                     QUrl::StrictMode);
    }
    return url;
}

QString shown(const QUrl &url) { return HttpUtils::maskForLog(url.toString(QUrl::FullyEncoded)); }

// Replaces each match's value (capture 2) with its mask.
QString maskMatches(const QString &text, const QRegularExpression &re)
{
    QString out = text;
    qsizetype pos = 0;
    while (true) {
        const auto m = re.match(out, pos);
        if (!m.hasMatch())
            break;
        const QString masked = m.captured(1) + tarnfly::sensitive(m.captured(2)) + m.captured(3);
        out.replace(m.capturedStart(), m.capturedLength(), masked);
        pos = m.capturedStart() + masked.size();
    }
    return out;
}

} // namespace

void HttpUtils::setParameter(const QString &name, const QString &value)
{
    qCDebug(lcHttpUtils).noquote() << "set http param " + name + QLatin1Char(':')
            + (name == QLatin1String("_key") ? tarnfly::sensitive(value) : value);
    setParameters().insert(name, value);
}

HttpData HttpUtils::parameters()
{
    HttpData p;
    p.insert(QStringLiteral("UUID"), tarnfly::Settings::current().placeholderUuid);
    p.insert(QStringLiteral("platform"), QStringLiteral("4"));
    p.insert(QStringLiteral("version"), QStringLiteral("1.0.0"));
    p.insert(QStringLiteral("code"), QStringLiteral("1"));
    p.insert(QStringLiteral("lang"), QStringLiteral("zh"));
    p.insert(setParameters());
    return p;
}

void HttpUtils::clearParameters() { setParameters().clear(); }

void HttpUtils::setTimeScale(double scale) { timeScale() = scale > 0 ? scale : 1.0; }

int HttpUtils::scaled(int ms) { return std::max(1, int(double(ms) * timeScale())); }

QString HttpUtils::maskForLog(const QString &text)
{
    // Query parameters: name=value up to the next '&', '#' or blank.
    static const QRegularExpression query(QStringLiteral("((?:^|[?&\\s])(?:_key|passwd|password)=)([^&#\\s]*)()"));
    // JSON members with a text value, then with a bare value (a number, true, ...).
    static const QRegularExpression jsonText(
            QStringLiteral("(\"(?:_key|passwd|password)\"\\s*:\\s*\")((?:[^\"\\\\]|\\\\.)*)(\")"));
    static const QRegularExpression jsonBare(
            QStringLiteral("(\"(?:_key|passwd|password)\"\\s*:\\s*)([^\"\\s,}\\]][^\\s,}\\]]*)()"));
    return maskMatches(maskMatches(maskMatches(text, query), jsonText), jsonBare);
}

namespace {

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Why `base` may not be used as the origin of requests: it must be https, and plain
// http is tolerated only on this machine (the stand-in in tests).
QString originProblem(const char *name, const QString &base)
{
    const QUrl url(base, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("The %1 \"%2\" is not a valid address").arg(QLatin1String(name), base);
    if (url.scheme() == QLatin1String("https"))
        return {};
    if (url.scheme() == QLatin1String("http") && isLoopbackHost(url.host()))
        return {};
    return QStringLiteral("The %1 \"%2\" is not an https address; plain connections would show the sign-in "
                          "and the session key to the network")
            .arg(QLatin1String(name), base);
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(a.scheme() == QLatin1String("https") ? 443 : 80) == b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

bool isSecretKey(const std::string &key) { return key == "_key" || key == "passwd" || key == "password"; }

Json maskedValue(const Json &value)
{
    if (value.is_string())
        return tarnfly::sensitive(QString::fromStdString(value.get_ref<const std::string &>())).toStdString();
    return value.is_null() ? value : Json("******");
}

// Masks secret members wherever they sit. Decoded values are at most kMaxJsonDepth deep,
// so the recursion is bounded.
void maskSecrets(Json &json)
{
    if (json.is_object()) {
        for (auto it = json.begin(); it != json.end(); ++it) {
            if (isSecretKey(it.key()))
                it.value() = maskedValue(it.value());
            else
                maskSecrets(it.value());
        }
    } else if (json.is_array()) {
        for (Json &item : json)
            maskSecrets(item);
    }
}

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

QNetworkRequest limitedRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    return request;
}

// One API request from start to its outcome. The client lives only for this request,
// so it reads the common parameters as they are now and shares nothing with others.
QCoro::Task<Result<std::optional<Json>>> send(QByteArray verb, QUrl url, QByteArray body)
{
    using R = Result<std::optional<Json>>;
    const QString problem = originProblem("API base", tarnfly::Settings::current().apiBase);
    if (!problem.isEmpty()) {
        qCCritical(lcHttpRequest).noquote() << "request refused:" << problem;
        co_return R::failure(QStringLiteral("error"));
    }
    co_await HttpUtils::trustReady();

    std::unique_ptr<QNetworkAccessManager, DeleteLater> client(new QNetworkAccessManager);
    QNetworkRequest request = limitedRequest(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, kFormContentType);

    qCInfo(lcHttpRequest).noquote() << verb << shown(url);
    QNetworkReply *const r = verb == "GET" ? client->get(request) : client->post(request, body);
    QByteArray answer;
    Transfer transfer(r,
                      Limits{HttpUtils::scaled(HttpUtils::kConnectTimeoutMs), HttpUtils::scaled(HttpUtils::kReceiveTimeoutMs),
                             HttpUtils::scaled(HttpUtils::kTotalDeadlineMs), HttpUtils::kMaxAnswerBytes},
                      [&answer](const QByteArray &chunk) {
                          answer += chunk;
                          return true;
                      });
    co_await r;
    transfer.finish();

    const QString op = QUrlQuery(url).queryItemValue(QStringLiteral("op"));
    const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!transfer.why().isEmpty() || r->error() != QNetworkReply::NoError) {
        // Qt's error text repeats the URL, key included: masked like everything logged.
        const QString why = transfer.why().isEmpty() ? HttpUtils::maskForLog(r->errorString()) : transfer.why();
        qCInfo(lcHttpRequest).noquote() << shown(url) << QStringLiteral("failed:") << why;
        if (status != 0 && transfer.why().isEmpty())
            qCInfo(lcHttpRequest).noquote() << shown(url) << status << HttpUtils::answerForLog(op, answer);
        co_return R::failure(QStringLiteral("error"));
    }
    qCInfo(lcHttpRequest).noquote() << shown(url) << status << HttpUtils::answerForLog(op, answer);
    co_return RespSimple::unwrap(status, r->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(),
                                 r->header(QNetworkRequest::ContentTypeHeader).toByteArray(), answer);
}

// The trust store: the extra certificates of every installTrust so far, and the load in
// progress, read on a worker thread and put in force on the event loop's thread.
struct TrustLoad {
    QString path;
    QList<QSslCertificate> extra;   // from the CA file
    QList<QSslCertificate> system;  // the system's, without repeats
};

struct TrustState {
    QFuture<TrustLoad> pending;
    quint64 generation = 0;  // of the load in `pending`
    bool waiting = false;
    QList<QSslCertificate> extra;  // everything added so far
    bool held = false;
    std::vector<std::function<void()>> heldLoads;  // started in order on release
};

TrustState &trustState()
{
    static TrustState state;
    return state;
}

TrustLoad loadTrust(const QString &path)
{
    TrustLoad load;
    load.path = path;
    load.extra = QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (load.extra.isEmpty())
        return load;
    // Setting a list ends Qt's on-demand loading of the system store, so the system list
    // goes in explicitly; reading it costs a good tenth of a second, hence once per
    // process (the static is initialised once even when loads overlap).
    static const QList<QSslCertificate> system = [] {
        QList<QSslCertificate> unique;
        for (const QSslCertificate &c : QSslConfiguration::systemCaCertificates()) {
            if (!unique.contains(c))
                unique.append(c);
        }
        return unique;
    }();
    load.system = system;
    return load;
}

void applyTrust(const TrustLoad &load)
{
    if (load.extra.isEmpty()) {
        qCCritical(lcHttpUtils).noquote() << "no certificate read from the trusted CA file" << load.path;
        return;
    }
    auto &extra = trustState().extra;
    for (const QSslCertificate &c : load.extra) {
        if (!extra.contains(c))
            extra.append(c);
    }
    // The system's authorities stay; ours are added beside them.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setCaCertificates(load.system + extra);
    QSslConfiguration::setDefaultConfiguration(conf);
    qCInfo(lcHttpUtils).noquote() << "trusting" << load.extra.size() << "extra CA certificate(s) from" << load.path;
}

} // namespace

QString HttpUtils::baseProblem()
{
    const tarnfly::Settings &s = tarnfly::Settings::current();
    QString problem = originProblem("API base", s.apiBase);
    if (problem.isEmpty())
        problem = originProblem("web base", s.webBase);
    return problem;
}

QString HttpUtils::answerForLog(const QString &op, const QByteArray &body)
{
    Json json = parseJsonBounded(body.constBegin(), body.constEnd());
    QString text;
    if (!json.is_discarded()) {
        maskSecrets(json);
        // The node's parameters decrypt with the key and IV every copy of the app holds.
        if (op == QLatin1String("accelerate") && json.is_object() && json.contains("data"))
            json["data"] = maskedValue(json["data"]);
        text = QString::fromStdString(json.dump(-1, ' ', false, Json::error_handler_t::replace));
    } else {
        text = maskForLog(QString::fromUtf8(body));
    }
    if (text.size() > kLoggedBodyChars) {
        text.truncate(kLoggedBodyChars);
        text += QStringLiteral("... (%1 bytes in all)").arg(body.size());
    }
    return text;
}

QCoro::Task<Result<std::optional<Json>>> HttpUtils::get(QString path, std::optional<HttpData> data)
{
    HttpData query = parameters();
    if (data)
        query.insert(*data); // a data parameter replaces the common one of the same name
    co_return co_await send(QByteArrayLiteral("GET"), buildUrl(path, query), QByteArray());
}

QCoro::Task<Result<std::optional<Json>>> HttpUtils::post(QString path, std::optional<HttpData> data)
{
    const QByteArray body = data ? encodePairs(*data) : QByteArray();
    co_return co_await send(QByteArrayLiteral("POST"), buildUrl(path, parameters()), body);
}

QCoro::Task<Result<bool>> HttpUtils::downloadFile(QString url, QString savePath, DownloadCheck check)
{
    using R = Result<bool>;
    const QString failed = QStringLiteral("download file exception");
    const QUrl source(url, QUrl::StrictMode);
    // Only https: the files decide what the tunnel routes, and a checksum from the list
    // guards against a broken copy, not against whoever sits on a plain connection.
    // (Also no local files: an address from an answer must not read them.)
    if (!source.isValid() || source.scheme() != QLatin1String("https") || source.host().isEmpty()) {
        qCCritical(lcHttpUtils).noquote() << "download refused, not an https address:" << maskForLog(url);
        co_return R::failure(failed);
    }
    co_await trustReady();

    // Written under a temporary name beside the target and renamed on success only.
    QSaveFile file(savePath);
    if (!file.open(QIODevice::WriteOnly)) {
        qCDebug(lcHttpUtils).noquote() << "download cannot write" << savePath << file.errorString();
        co_return R::failure(failed);
    }

    std::unique_ptr<QNetworkAccessManager, DeleteLater> client(new QNetworkAccessManager);
    QNetworkReply *const r = client->get(limitedRequest(source));
    uLong crc = ::crc32(0L, Z_NULL, 0);
    Transfer transfer(r, Limits{scaled(kConnectTimeoutMs), scaled(kDownloadSilenceMs), scaled(kDownloadDeadlineMs), kMaxDownloadBytes},
                      [&file, &crc](const QByteArray &chunk) {
                          crc = ::crc32(crc, reinterpret_cast<const Bytef *>(chunk.constData()), uInt(chunk.size()));
                          return file.write(chunk) == chunk.size();
                      });
    co_await r;
    transfer.finish();

    const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!transfer.why().isEmpty() || r->error() != QNetworkReply::NoError) {
        file.cancelWriting();
        qCCritical(lcHttpUtils).noquote() << "download failed" << maskForLog(url)
                                          << (transfer.why().isEmpty() ? maskForLog(r->errorString()) : transfer.why());
        co_return R::failure(failed);
    }
    if (status != 200) {
        file.cancelWriting();
        const QString reason = r->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        co_return R::failure(status > 200 && status < 300 && !reason.isEmpty() ? reason : failed);
    }
    if (check.crc32) {
        const QString got = QString::number(quint32(crc), 16);
        if (got != *check.crc32) {
            file.cancelWriting();
            qCCritical(lcHttpUtils).noquote() << "download discarded, CRC-32" << got << "instead of" << *check.crc32
                                              << "for" << maskForLog(url);
            co_return R::failure(failed);
        }
    }
    if (!file.commit()) {
        qCDebug(lcHttpUtils).noquote() << "download cannot save" << savePath << file.errorString();
        co_return R::failure(failed);
    }
    co_return R::success(true);
}

void HttpUtils::installTrust()
{
    const QString path = tarnfly::Settings::current().caFile;
    if (path.isEmpty())
        return;
    TrustState &state = trustState();
    auto promise = std::make_shared<QPromise<TrustLoad>>();
    state.pending = promise->future();
    ++state.generation;
    state.waiting = true;
    promise->start();
    auto load = [promise, path] {
        QThreadPool::globalInstance()->start([promise, path] {
            promise->addResult(loadTrust(path));
            promise->finish();
        });
    };
    if (state.held)
        state.heldLoads.push_back(std::move(load));
    else
        load();
}

namespace {

void startHeldTrustLoads()
{
    std::vector<std::function<void()>> loads;
    loads.swap(trustState().heldLoads);
    for (const auto &load : loads)
        load();
}

} // namespace

void HttpUtils::holdTrustLoads(bool hold)
{
    trustState().held = hold;
    if (!hold)
        startHeldTrustLoads();
}

QCoro::Task<void> HttpUtils::trustReady()
{
    TrustState &state = trustState();
    // A newer installTrust while this one waits replaces what is awaited.
    while (state.waiting) {
        // Someone waits for it: nothing is held any longer.
        startHeldTrustLoads();
        const quint64 generation = state.generation;
        QFuture<TrustLoad> pending = state.pending;
        const TrustLoad load = co_await pending;
        if (state.waiting && state.generation == generation) {
            state.waiting = false;
            applyTrust(load);
        }
    }
}
