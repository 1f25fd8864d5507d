#include "ProviderProcess.h"

#include "Hermetic.h"
#include "TestSupport.h"

#include "tarnfly/Settings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <csignal>
#include <sys/prctl.h>

namespace testsupport {

ProviderProcess::ProviderProcess(const QStringList &args, int startTimeoutMs)
{
    process_.setProgram(builtProgram(QStringLiteral("tarnfly-provider")));
    process_.setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--ca-out"), caFile(),
                                      QStringLiteral("--data-dir"), dir_.path()}
                          + args);
    process_.setWorkingDirectory(dir_.path());
    // Its own empty settings file and folders: the stand-in seals node parameters with the
    // node key it reads, which must be the built-in one whatever the user configured.
    process_.setProcessEnvironment(childEnvironment(dir_.filePath(QStringLiteral("profile"))));
    // Goes down with the test even when the test dies without running destructors
    // (a failed assertion in a sanitizer build, a crash), so no stand-in is left holding
    // its ports.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // Collects stderr as it arrives, so it is still available after the process has ended.
    QObject::connect(&process_, &QProcess::readyReadStandardError, [this] {
        output_ += QString::fromLocal8Bit(process_.readAllStandardError());
    });
    process_.start();
    QByteArray out;
    // Waits for the first complete line or the exit; a timeout is not reported here, and shows up
    // only as an empty `baseUrl_`.
    waitUntil(
            [&] {
                out += process_.readAllStandardOutput();
                return out.contains('\n') || process_.state() == QProcess::NotRunning;
            },
            startTimeoutMs);
    const QByteArray prefix = "listening ";
    // If more than one line starts with the prefix, the last one wins.
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith(prefix))
            baseUrl_ = QString::fromUtf8(line.mid(prefix.size()).trimmed());
    }
    if (baseUrl_.isEmpty())
        qWarning("tarnfly-provider did not start: %s", qPrintable(output_ + QString::fromLocal8Bit(process_.readAllStandardError())));
}

ProviderProcess::~ProviderProcess() { stop(); }

// Kills only a running process, so a call after `stop()` or after the exit does nothing.
void ProviderProcess::stop()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

QString ProviderProcess::caFile() const { return dir_.filePath(QStringLiteral("ca.pem")); }

void ProviderProcess::useAsApi() const
{
    tarnfly::Settings s = tarnfly::Settings::current();
    s.apiBase = baseUrl_;
    s.caFile = caFile();
    tarnfly::Settings::setCurrent(s);
}

QByteArray ProviderProcess::control(const QByteArray &verb, const QString &pathAndQuery, const QByteArray &form)
{
    // A manager per call; the reply is deleted below, before the manager goes out of scope.
    QNetworkAccessManager client;
    QNetworkRequest request(QUrl(baseUrl_ + pathAndQuery));
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setCaCertificates(QSslCertificate::fromPath(caFile()));
    request.setSslConfiguration(conf);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // Any verb other than "POST" is sent as a GET.
    QNetworkReply *reply = verb == "POST" ? client.post(request, form) : client.get(request);
    waitUntil([reply] { return reply->isFinished(); }, 20000);
    // On a network or HTTP error the body is empty, so the callers below report false or an empty
    // array.
    const QByteArray body = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    delete reply;
    return body;
}

bool ProviderProcess::setFault(const QString &op, const QString &kind, const QMap<QString, QString> &params)
{
    QMap<QString, QString> fields = params;
    // Inserted after copying `params`, so parameters named op or kind are overwritten.
    fields.insert(QStringLiteral("op"), op);
    fields.insert(QStringLiteral("kind"), kind);
    QByteArray form;
    // QMap walks its keys in sorted order, e.g. op "x" and kind "y" encode as "kind=y&op=x".
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        form += (form.isEmpty() ? "" : "&") + QUrl::toPercentEncoding(it.key()) + '=' + QUrl::toPercentEncoding(it.value());
    // Success means the reply body contains "true" anywhere; an empty body gives false.
    return control("POST", QStringLiteral("/_test/fault"), form).contains("true");
}

bool ProviderProcess::clearFaults() { return control("POST", QStringLiteral("/_test/clear")).contains("true"); }

QJsonArray ProviderProcess::requests(const QString &op)
{
    // The op is percent-encoded; a body that does not parse gives an empty array.
    const QByteArray body = control("GET", QStringLiteral("/_test/requests?op=") + QString::fromLatin1(QUrl::toPercentEncoding(op)));
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("requests")).toArray();
}

} // namespace testsupport
