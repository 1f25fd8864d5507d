// The update and rule-file service: "versioncheck" (the "version" fixture), "acl" (the
// rule files listed in the "acl" fixture with the CRC-32 of what is served), and the
// rule files themselves under GET /acl/<name>.
//
// Rule-file contents come from <fixtures dir>/acl/<source> when the fixtures folder has
// one, else from the built-in ones. An entry's "file_name" is passed to the client as it
// stands (a test can list a hostile name); "source" names the content behind its URL.
#include "Operation.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <zlib.h>

namespace provider {
namespace {

bool safeName(const QString &name)
{
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*$"));
    return safe.match(name).hasMatch() && !name.contains(QStringLiteral(".."));
}

// The content served for a rule file, or nullopt.
std::optional<QByteArray> ruleFile(const Provider &p, const QString &source)
{
    if (!safeName(source))
        return std::nullopt;
    QStringList candidates;
    if (!p.fixturesDir_.isEmpty())
        candidates << QDir(p.fixturesDir_).filePath(QStringLiteral("acl/") + source);
    candidates << QStringLiteral(":/fixtures/acl/") + source;
    for (const QString &path : candidates) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            return f.readAll();
    }
    return std::nullopt;
}

QString crc32Hex(const QByteArray &bytes)
{
    uLong crc = ::crc32(0L, Z_NULL, 0);
    crc = ::crc32(crc, reinterpret_cast<const Bytef *>(bytes.constData()), uInt(bytes.size()));
    return QString::number(quint32(crc), 16);
}

QString absolute(const Provider &p, const QString &url)
{
    return url.startsWith(QLatin1Char('/')) ? p.baseUrl() + url : url;
}

Reply versioncheck(Provider &p, const Request &)
{
    Json info = p.fixture(QStringLiteral("version"));
    if (!info.is_object())
        return Reply::refuse(QStringLiteral("No version information"));
    if (info.contains("url") && info["url"].is_string())
        info["url"] = absolute(p, QString::fromStdString(info["url"].get<std::string>())).toStdString();
    return Reply::success(info);
}

Reply acl(Provider &p, const Request &)
{
    const Json fixture = p.fixture(QStringLiteral("acl"));
    Json list = Json::array();
    if (!fixture.is_object() || !fixture.contains("files") || !fixture["files"].is_array())
        return Reply::success(list);
    for (const Json &f : fixture["files"]) {
        Json entry = Json::object();
        if (f.contains("mode"))
            entry["mode"] = f["mode"];
        if (f.contains("file_name"))
            entry["file_name"] = f["file_name"];
        const QString source = QString::fromStdString(f.value("source", std::string()));
        // A fixture may name another address (a plain http one, say); "/..." is on this server.
        if (f.contains("url") && f["url"].is_string())
            entry["url"] = absolute(p, QString::fromStdString(f["url"].get<std::string>())).toStdString();
        else
            entry["url"] = (p.baseUrl() + QStringLiteral("/acl/") + source).toStdString();
        if (f.contains("checksum")) {
            entry["checksum"] = f["checksum"]; // a fixture may state a wrong one on purpose
        } else if (const auto content = ruleFile(p, source)) {
            entry["checksum"] = crc32Hex(*content).toStdString();
        }
        list.push_back(entry);
    }
    return Reply::success(list);
}

Reply serveRuleFile(Provider &p, const Request &r)
{
    const auto content = ruleFile(p, r.path.mid(int(qstrlen("/acl/"))));
    if (!content)
        return Reply::notFound();
    return Reply::bytes(*content, "text/plain; charset=utf-8");
}

const OpRegistrar versioncheckOp("versioncheck", &versioncheck);
const OpRegistrar aclOp("acl", &acl);
const PathRegistrar aclFiles("/acl/", &serveRuleFile);

} // namespace
} // namespace provider
