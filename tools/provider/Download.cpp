// Plain files for download tests: GET /download/<name> serves <data-dir>/download/<name>.
// Names are single path segments of safe characters, so a request can never reach
// outside that folder.
#include "Operation.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace provider {
namespace {

Reply download(Provider &p, const Request &r)
{
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*$"));
    const QString name = r.path.mid(int(qstrlen("/download/")));
    if (!safe.match(name).hasMatch())
        return Reply::notFound();
    QFile f(QDir(p.dataDir()).filePath(QStringLiteral("download/") + name));
    if (!f.open(QIODevice::ReadOnly))
        return Reply::notFound();
    return Reply::bytes(f.readAll(), "application/octet-stream");
}

const PathRegistrar reg("/download/", &download);

} // namespace
} // namespace provider
