// Cost of one API request over TLS on loopback against the provider stand-in, with the
// transport's fresh client per request, next to a peer that keeps one client (and so
// one TLS connection) for all requests. Also the one-off cost of installing the trust.
#include "api/http/HttpUtils.h"

#include "tarnfly/Settings.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QDir>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>

namespace {

// Runs one transport call to its end on a local event loop.
// Runs a task to its end on a local event loop.
void await(QCoro::Task<void> task)
{
    QEventLoop loop;
    const auto body = [&]() -> QCoro::Task<void> {
        co_await std::move(task);
        loop.quit();
    };
    auto running = body();
    if (!running.isReady())
        loop.exec();
}

bool succeeded(QCoro::Task<Result<std::optional<Json>>> task)
{
    QEventLoop loop;
    bool ok = false;
    const auto body = [&]() -> QCoro::Task<void> {
        ok = (co_await std::move(task)).ok();
        loop.quit();
    };
    auto running = body();
    if (!running.isReady())
        loop.exec();
    return ok;
}

bool finished(QNetworkReply *reply)
{
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    return reply->error() == QNetworkReply::NoError;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100;
    QTemporaryDir dir;
    QProcess provider;
    provider.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tarnfly-provider")),
                   {QStringLiteral("--ca-out"), dir.filePath(QStringLiteral("ca.pem"))});
    QByteArray line;
    while (!line.contains('\n') && provider.waitForReadyRead(20000))
        line += provider.readAllStandardOutput();
    const QString base = QString::fromUtf8(line.trimmed()).section(QLatin1Char(' '), 1);
    if (!base.startsWith(QLatin1String("https://"))) {
        std::fprintf(stderr, "provider did not start\n");
        return 1;
    }
    provider.setStandardErrorFile(QProcess::nullDevice());

    tarnfly::Settings s = tarnfly::Settings::current();
    s.apiBase = base;
    s.caFile = dir.filePath(QStringLiteral("ca.pem"));
    tarnfly::Settings::setCurrent(s);
    QElapsedTimer t;
    t.start();
    // The trust store loads on a worker thread; its cost is until it is in force.
    HttpUtils::installTrust();
    await(HttpUtils::trustReady());
    const double trustMs = double(t.nsecsElapsed()) / 1e6;

    const QString path = QStringLiteral("/v1/?op=signin");
    int failures = 0;
    t.restart();
    for (int i = 0; i < rounds; ++i) {
        if (!succeeded(HttpUtils::post(path)))
            ++failures;
    }
    const double transportMs = double(t.nsecsElapsed()) / 1e6 / rounds;

    // Peer: one client for every request, so the TLS connection is made once.
    QNetworkAccessManager shared;
    QNetworkRequest request(QUrl(base + QStringLiteral("/v1/?op=signin&UUID=c31e7a9f5b2d4c6e8a0b3f5d7c9e1a2b")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    t.restart();
    for (int i = 0; i < rounds; ++i) {
        QNetworkReply *reply = shared.post(request, QByteArray("devicemodel=Desktop"));
        if (!finished(reply))
            ++failures;
        reply->deleteLater();
    }
    const double sharedMs = double(t.nsecsElapsed()) / 1e6 / rounds;

    QTextStream out(stdout);
    out << "installTrust (system CAs + 1): " << QString::number(trustMs, 'f', 1) << " ms\n"
        << "HttpUtils::post, fresh client per request: " << QString::number(transportMs, 'f', 2) << " ms/request\n"
        << "peer, one shared QNetworkAccessManager:    " << QString::number(sharedMs, 'f', 2) << " ms/request\n"
        << "ratio: " << QString::number(transportMs / sharedMs, 'f', 2) << "x over " << rounds << " requests, "
        << failures << " failures\n";
    out.flush();
    provider.kill();
    provider.waitForFinished();
    return failures == 0 ? 0 : 1;
}
