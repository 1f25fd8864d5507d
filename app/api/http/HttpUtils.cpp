#include "api/http/HttpUtils.h"

#include "api/http/HttpTransfer.h"

#include "api/http/RespSimple.h"

#include "tarnfly/Sensitive.h"
#include "tarnfly/Settings.h"

#include <QCoro/QCoroNetworkReply>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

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

using namespace httptransport;

namespace {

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

} // namespace

Sentence HttpUtils::baseSentence()
{
    const tarnfly::Settings &s = tarnfly::Settings::current();
    Sentence problem = originSentence("API base", s.apiBase);
    if (problem.isEmpty())
        problem = originSentence("web base", s.webBase);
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
