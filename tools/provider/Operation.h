#pragma once

// The stand-in's extension points. Each file of operations registers its handlers with
// the registrars below at start (static objects), so adding an operation means adding a
// file and nothing else:
//
//   static const provider::OpRegistrar reg("nodelist", &nodelist);      // /v1/?op=nodelist
//   static const provider::PathRegistrar files("/files/", &serveFile);  // path prefix
//   static const provider::StartupRegistrar echo(&startEcho);          // after listen()
//
// A handler answers synchronously with a Reply; the server applies the faults a test
// asked for (see Faults.h) on the way out.

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

namespace provider {

using Json = nlohmann::ordered_json;
using Fields = QMap<QString, QString>;

struct Request {
    QByteArray method;  // "GET", "POST", ...
    QString path;       // without the query
    Fields query;       // decoded query parameters (a repeated name: the last wins)
    Fields form;        // decoded form body of a POST
    QByteArray body;
    QByteArray contentType;  // of the request body, as sent
    QHostAddress peer;

    // A parameter from the form body, else from the query.
    QString param(const QString &name) const { return form.contains(name) ? form.value(name) : query.value(name); }
    bool has(const QString &name) const { return form.contains(name) || query.contains(name); }
};

struct Reply {
    int status = 200;
    QByteArray reason = "OK";
    QByteArray contentType = "application/json";
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;

    // The API's envelope: {"status": "success", "code": 0, "data": data}.
    static Reply success(const Json &data);
    // {"status": "success", "code": 0} without "data".
    static Reply successWithoutData();
    // A refusal; an empty message leaves "message" out.
    static Reply refuse(const QString &message, int code = 1);
    static Reply json(const Json &value, int status = 200, QByteArray reason = "OK");
    static Reply bytes(QByteArray body, QByteArray contentType, int status = 200, QByteArray reason = "OK");
    static Reply notFound();
};

class Provider;
using Handler = std::function<Reply(Provider &, const Request &)>;

struct OpRegistrar {
    OpRegistrar(const char *op, Handler handler);
};
struct PathRegistrar {
    // Requests whose path starts with `prefix` (longest prefix wins).
    PathRegistrar(const char *prefix, Handler handler);
};
struct StartupRegistrar {
    StartupRegistrar(std::function<void(Provider &)> start);
};

// What handlers may use: command-line options, fixtures and a folder for files.
class Provider {
public:
    // A fixture by name: <fixtures dir>/<name>.json if given on the command line, else the
    // built-in :/fixtures/<name>.json. Null when neither exists or it does not parse.
    Json fixture(const QString &name) const;
    QString baseUrl() const { return baseUrl_; }
    QString dataDir() const { return dataDir_; }
    // A command-line option "--name value" that the main program did not know.
    QString option(const QString &name) const { return options_.value(name); }

    QString baseUrl_;
    QString dataDir_;
    QString fixturesDir_;
    Fields options_;
};

// Registry access for the server.
const QMap<QString, Handler> &operations();
const QMap<QString, Handler> &paths();
const QList<std::function<void(Provider &)>> &startups();

// MD5 hex digest of the UTF-8 bytes, as the client's password hash uses it.
QString md5Hex(const QString &text);

} // namespace provider
