/*
 * Judges configured API bases and redirect targets, and builds requests whose redirects wait for
 * approval. originSentence returns a reason a base is refused, or an empty sentence when it is
 * acceptable; originProblem gives the same reason in English. sameOrigin compares scheme, host and
 * effective port, and Transfer's redirect check relies on it after limitedRequest makes Qt wait
 * for that check.
 */
#include "api/http/HttpTransfer.h"

#include <QHostAddress>

namespace httptransport {
namespace {

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

Sentence originSentence(const char *name, const QString &base)
{
    const QUrl url(base, QUrl::StrictMode);
    const QStringList values{QLatin1String(name), base};
    if (!url.isValid() || url.host().isEmpty())
        return {QStringLiteral("The %1 \"%2\" is not a valid address"), values};
    if (url.scheme() == QLatin1String("https"))
        return {};
    if (url.scheme() == QLatin1String("http") && isLoopbackHost(url.host()))
        return {};
    return {QStringLiteral("The %1 \"%2\" is not an https address; plain connections would show the sign-in "
                           "and the session key to the network"),
            values};
}

QString originProblem(const char *name, const QString &base)
{
    return originSentence(name, base).english();
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(a.scheme() == QLatin1String("https") ? 443 : 80) == b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}


QNetworkRequest limitedRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    return request;
}

} // namespace httptransport
