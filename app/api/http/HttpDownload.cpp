// Downloads to a file: the rule files, checked before they replace what the tunnel routes by.

#include "api/http/HttpTransfer.h"
#include "api/http/HttpUtils.h"

#include <tarnfly/AtomicFile.h>

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>

#include <zlib.h>

#include <memory>

using namespace httptransport;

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

    // Written under a temporary name beside the target and renamed on success only; a file
    // already there keeps its permissions, as the copy it replaces had them.
    tarnfly::AtomicFileWriter file(savePath, {.mode = 0644, .keepMode = true});
    if (const QString why = file.open(); !why.isEmpty()) {
        qCDebug(lcHttpUtils).noquote() << "download cannot write" << savePath << why;
        co_return R::failure(failed);
    }

    std::unique_ptr<QNetworkAccessManager, DeleteLater> client(new QNetworkAccessManager);
    QNetworkReply *const r = client->get(limitedRequest(source));
    uLong crc = ::crc32(0L, Z_NULL, 0);
    Transfer transfer(r, Limits{scaled(kConnectTimeoutMs), scaled(kDownloadSilenceMs), scaled(kDownloadDeadlineMs), kMaxDownloadBytes},
                      [&file, &crc](const QByteArray &chunk) {
                          crc = ::crc32(crc, reinterpret_cast<const Bytef *>(chunk.constData()), uInt(chunk.size()));
                          return file.write(chunk);
                      });
    co_await r;
    transfer.finish();

    const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!transfer.why().isEmpty() || r->error() != QNetworkReply::NoError) {
        file.cancel();
        qCCritical(lcHttpUtils).noquote() << "download failed" << maskForLog(url)
                                          << (transfer.why().isEmpty() ? maskForLog(r->errorString()) : transfer.why());
        co_return R::failure(failed);
    }
    if (status != 200) {
        file.cancel();
        const QString reason = r->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        co_return R::failure(status > 200 && status < 300 && !reason.isEmpty() ? reason : failed);
    }
    if (check.crc32) {
        const QString got = QString::number(quint32(crc), 16);
        if (got != *check.crc32) {
            file.cancel();
            qCCritical(lcHttpUtils).noquote() << "download discarded, CRC-32" << got << "instead of" << *check.crc32
                                              << "for" << maskForLog(url);
            co_return R::failure(failed);
        }
    }
    if (const QString why = file.commit(); !why.isEmpty()) {
        qCDebug(lcHttpUtils).noquote() << "download cannot save" << savePath << why;
        co_return R::failure(failed);
    }
    co_return R::success(true);
}

