#include "api/http/HttpUtils.h"

#include "api/http/RespSimple.h"

#include "tarnfly/Sensitive.h"
#include "tarnfly/Settings.h"

#include <QCoro/QCoroNetworkReply>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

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

QList<QSslCertificate> &extraTrust()
{
    static QList<QSslCertificate> certs;
    return certs;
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

// The coroutines below resume from inside a reply's own signals (finished, or abort()
// called by a watchdog), so the client and its reply must not be deleted while that
// call is still on the stack: they go on the next turn of the event loop.
struct DeleteLater {
    void operator()(QObject *o) const { o->deleteLater(); }
};

// One API request from start to its outcome. The client lives only for this request,
// so it reads the common parameters as they are now and shares nothing with others.
QCoro::Task<Result<std::optional<Json>>> send(QByteArray verb, QUrl url, QByteArray body)
{
    using R = Result<std::optional<Json>>;
    std::unique_ptr<QNetworkAccessManager, DeleteLater> client(new QNetworkAccessManager);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, kFormContentType);

    qCInfo(lcHttpRequest).noquote() << verb << shown(url);
    QNetworkReply *const reply = verb == "GET" ? client->get(request) : client->post(request, body);

    // Two watchdogs: up to kConnectTimeoutMs until the connection is up and the request
    // written, then at most kReceiveTimeoutMs of silence at a time while the answer comes.
    // An answer that keeps arriving, however slowly, is never cut off.
    QString timedOut;
    QTimer connectTimer;
    connectTimer.setSingleShot(true);
    QTimer silenceTimer;
    silenceTimer.setSingleShot(true);
    QNetworkReply *r = reply;
    QObject::connect(&connectTimer, &QTimer::timeout, r, [&timedOut, r] {
        timedOut = QStringLiteral("connect time-out");
        r->abort();
    });
    QObject::connect(&silenceTimer, &QTimer::timeout, r, [&timedOut, r] {
        timedOut = QStringLiteral("receive time-out");
        r->abort();
    });
    const auto progress = [&connectTimer, &silenceTimer] {
        connectTimer.stop();
        silenceTimer.start(HttpUtils::kReceiveTimeoutMs);
    };
    QObject::connect(r, &QNetworkReply::encrypted, &silenceTimer, progress);
    QObject::connect(r, &QNetworkReply::requestSent, &silenceTimer, progress);
    QObject::connect(r, &QNetworkReply::uploadProgress, &silenceTimer, progress);
    QObject::connect(r, &QNetworkReply::metaDataChanged, &silenceTimer, progress);
    QObject::connect(r, &QNetworkReply::readyRead, &silenceTimer, progress);
    QObject::connect(r, &QNetworkReply::downloadProgress, &silenceTimer, progress);
    connectTimer.start(HttpUtils::kConnectTimeoutMs);

    co_await r;
    connectTimer.stop();
    silenceTimer.stop();

    const QByteArray answer = r->readAll();
    const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (r->error() != QNetworkReply::NoError) {
        // Qt's error text repeats the URL, key included: masked like everything logged.
        const QString why = timedOut.isEmpty() ? HttpUtils::maskForLog(r->errorString()) : timedOut;
        qCInfo(lcHttpRequest).noquote() << shown(url) << QStringLiteral("failed:") << why;
        if (status != 0)
            qCInfo(lcHttpRequest).noquote() << shown(url) << status << HttpUtils::maskForLog(QString::fromUtf8(answer));
        co_return R::failure(QStringLiteral("error"));
    }
    qCInfo(lcHttpRequest).noquote() << shown(url) << status << HttpUtils::maskForLog(QString::fromUtf8(answer));
    co_return RespSimple::unwrap(status, r->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(),
                                 r->header(QNetworkRequest::ContentTypeHeader).toByteArray(), answer);
}

} // namespace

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

QCoro::Task<Result<bool>> HttpUtils::downloadFile(QString url, QString savePath)
{
    co_return co_await downloadFile(std::move(url), std::move(savePath), kDownloadSilenceMs);
}

QCoro::Task<Result<bool>> HttpUtils::downloadFile(QString url, QString savePath, int silenceMs)
{
    using R = Result<bool>;
    const QString failed = QStringLiteral("download file exception");
    const QUrl source(url, QUrl::StrictMode);
    // Only web addresses: an address from an answer must not read local files.
    if (!source.isValid() || (source.scheme() != QLatin1String("https") && source.scheme() != QLatin1String("http"))) {
        qCDebug(lcHttpUtils).noquote() << "download refused, not a web address:" << maskForLog(url);
        co_return R::failure(failed);
    }

    // Written under a temporary name beside the target and renamed on success only.
    QSaveFile file(savePath);
    if (!file.open(QIODevice::WriteOnly)) {
        qCDebug(lcHttpUtils).noquote() << "download cannot write" << savePath << file.errorString();
        co_return R::failure(failed);
    }

    std::unique_ptr<QNetworkAccessManager, DeleteLater> client(new QNetworkAccessManager);
    QNetworkRequest request(source);
    // Qt's transfer time-out counts silence, not the whole transfer: a large file that
    // keeps coming is never cut off.
    request.setTransferTimeout(silenceMs);
    QNetworkReply *const r = client->get(request);
    bool writeFailed = false;
    const auto drain = [r, &file, &writeFailed] {
        const QByteArray chunk = r->readAll();
        if (!chunk.isEmpty() && file.write(chunk) != chunk.size())
            writeFailed = true;
    };
    QObject::connect(r, &QNetworkReply::readyRead, r, drain);
    co_await r;
    drain();

    const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (r->error() != QNetworkReply::NoError || writeFailed) {
        file.cancelWriting();
        qCDebug(lcHttpUtils).noquote() << "download failed" << maskForLog(url) << maskForLog(r->errorString());
        co_return R::failure(failed);
    }
    if (status != 200) {
        file.cancelWriting();
        const QString reason = r->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        co_return R::failure(status > 200 && status < 300 && !reason.isEmpty() ? reason : failed);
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
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (certs.isEmpty()) {
        qCCritical(lcHttpUtils).noquote() << "no certificate read from the trusted CA file" << path;
        return;
    }
    auto &extra = extraTrust();
    for (const QSslCertificate &c : certs) {
        if (!extra.contains(c))
            extra.append(c);
    }
    // The system's authorities stay; ours are added beside them. Setting a list ends
    // Qt's on-demand loading of the system store, so the system list goes in explicitly;
    // reading it costs a good tenth of a second, hence once per process.
    static const QList<QSslCertificate> system = [] {
        QList<QSslCertificate> unique;
        for (const QSslCertificate &c : QSslConfiguration::systemCaCertificates()) {
            if (!unique.contains(c))
                unique.append(c);
        }
        return unique;
    }();
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setCaCertificates(system + extra);
    QSslConfiguration::setDefaultConfiguration(conf);
    qCInfo(lcHttpUtils).noquote() << "trusting" << certs.size() << "extra CA certificate(s) from" << path;
}
