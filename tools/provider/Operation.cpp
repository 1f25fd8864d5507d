/*
 * Holds the three registries that static registrar objects fill at program start, builds replies
 * in the API's JSON envelope, loads JSON fixtures and computes MD5 digests. Each registry lives in
 * a function-local static, so a registrar in any file can insert before main runs without
 * depending on the order in which files are initialized. The server reads the registries
 * afterwards through operations(), paths() and startups().
 */
#include "Operation.h"

#include <QFile>
#include <QDir>

#include <openssl/evp.h>

namespace provider {
namespace {

QMap<QString, Handler> &opTable()
{
    static QMap<QString, Handler> table;
    return table;
}
QMap<QString, Handler> &pathTable()
{
    static QMap<QString, Handler> table;
    return table;
}
QList<std::function<void(Provider &)>> &startupList()
{
    static QList<std::function<void(Provider &)>> list;
    return list;
}

QByteArray envelope(const Json &j) { return QByteArray::fromStdString(j.dump()); }

} // namespace

// A second registrar under the same name replaces the earlier handler, since QMap::insert
// overwrites the value.
OpRegistrar::OpRegistrar(const char *op, Handler handler) { opTable().insert(QString::fromLatin1(op), std::move(handler)); }
PathRegistrar::PathRegistrar(const char *prefix, Handler handler)
{
    pathTable().insert(QString::fromLatin1(prefix), std::move(handler));
}
StartupRegistrar::StartupRegistrar(std::function<void(Provider &)> start) { startupList().append(std::move(start)); }

const QMap<QString, Handler> &operations() { return opTable(); }
const QMap<QString, Handler> &paths() { return pathTable(); }
const QList<std::function<void(Provider &)>> &startups() { return startupList(); }

Reply Reply::success(const Json &data)
{
    Json j = {{"status", "success"}, {"code", 0}, {"data", data}};
    return json(j);
}

Reply Reply::successWithoutData() { return json(Json{{"status", "success"}, {"code", 0}}); }

Reply Reply::refuse(const QString &message, int code)
{
    Json j = {{"status", "fail"}, {"code", code}};
    if (!message.isEmpty())
        j["message"] = message.toStdString();
    return json(j);
}

Reply Reply::json(const Json &value, int status, QByteArray reason)
{
    return bytes(envelope(value), "application/json", status, std::move(reason));
}

Reply Reply::bytes(QByteArray body, QByteArray contentType, int status, QByteArray reason)
{
    Reply r;
    r.status = status;
    r.reason = std::move(reason);
    r.contentType = std::move(contentType);
    r.body = std::move(body);
    return r;
}

Reply Reply::notFound() { return bytes("not found\n", "text/plain", 404, "Not Found"); }

Json Provider::fixture(const QString &name) const
{
    QString path;
    // A file in the command-line folder takes precedence over the built-in resource of the same
    // name; an empty folder setting goes straight to the resource.
    if (!fixturesDir_.isEmpty() && QFile::exists(QDir(fixturesDir_).filePath(name + QStringLiteral(".json"))))
        path = QDir(fixturesDir_).filePath(name + QStringLiteral(".json"));
    else
        path = QStringLiteral(":/fixtures/") + name + QStringLiteral(".json");
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return Json();
    const QByteArray text = f.readAll();
    // Parsing without exceptions yields a discarded value on bad JSON, which is turned into null
    // just like a missing file.
    Json j = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    return j.is_discarded() ? Json() : j;
}

QString md5Hex(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.constData(), size_t(bytes.size()), digest, &length, EVP_md5(), nullptr);
    // EVP_Digest sets the length, 16 bytes for MD5, so the result is 32 lowercase hex characters.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}

} // namespace provider
