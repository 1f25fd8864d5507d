/*
 * Turns each incoming HTTP request into a Request, picks a handler by operation name or by longest
 * path prefix, logs and records the request, and runs the handler. A fault stored under the same
 * key through the /_test/ controls then rewrites the reply or changes how answer() delivers it:
 * dropped, cut short, delayed, dripped or streamed without end. faults_ and seen_ are the state
 * shared between request handling and the controls, and both are keyed by operation name or path
 * prefix. Every answer is written to the socket by hand, with Connection: close.
 */
#include "ProviderServer.h"

#include <QHttpServerRequest>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>
#include <QUrlQuery>

namespace provider {
namespace {

// Form and query decoding as web servers do it: '+' is a blank, %2B a plus.
Fields decodePairs(QByteArray encoded)
{
    // QUrlQuery does not read '+' as a blank, so it is rewritten first: "a=1+2%2B3" decodes to "1
    // 2+3".
    encoded.replace('+', "%20");
    Fields out;
    const QUrlQuery q(QString::fromLatin1(encoded));
    for (const auto &[k, v] : q.queryItems(QUrl::FullyDecoded))
        out.insert(k, v);
    return out;
}

QByteArray methodName(QHttpServerRequest::Method m)
{
    switch (m) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Head: return "HEAD";
    // Any other method becomes "OTHER", so it can never equal the "POST" that form decoding checks
    // for.
    default: return "OTHER";
    }
}

// QMap iterates in key order, so the JSON object's keys come out sorted even though ordered_json
// keeps insertion order.
Json fieldsJson(const Fields &f)
{
    Json j = Json::object();
    for (auto it = f.cbegin(); it != f.cend(); ++it)
        j[it.key().toStdString()] = it.value().toStdString();
    return j;
}

QByteArray head(const Reply &r)
{
    // Content-Length always counts the whole body, even when a cut fault sends only half of it.
    QByteArray h = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + r.reason + "\r\n";
    h += "Content-Type: " + r.contentType + "\r\n";
    h += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
    for (const auto &[k, v] : r.headers)
        h += k + ": " + v + "\r\n";
    h += "Connection: close\r\n\r\n";
    return h;
}

} // namespace

// Only a reference is kept, so the Provider must outlive the server.
ProviderServer::ProviderServer(Provider &provider, QObject *parent) : QAbstractHttpServer(parent), provider_(provider) {}

void ProviderServer::missingHandler(const QHttpServerRequest &, QTcpSocket *socket)
{
    // Answers 404 directly, with no fault applied.
    answer(socket, Reply::notFound(), nullptr);
}

bool ProviderServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    Request req;
    req.method = methodName(request.method());
    req.path = request.url().path();
    // The query is taken still encoded, so decodePairs decodes it exactly once.
    req.query = decodePairs(request.url().query(QUrl::FullyEncoded).toLatin1());
    req.body = request.body();
    if (req.method == "POST")
        req.form = decodePairs(req.body);
    req.peer = request.remoteAddress();
    for (const auto &[name, value] : request.headers()) {
        if (name.compare("content-type", Qt::CaseInsensitive) == 0)
            req.contentType = value;
    }

    if (req.path.startsWith(QLatin1String("/_test/"))) {
        answer(socket, control(req), nullptr);
        return true;
    }

    // Which handler, and under which name faults and records are kept: the operation
    // for "/v1/", else the matched path prefix.
    QString key;
    const Handler *handler = nullptr;
    // A missing or unknown op leaves handler null and answers 404; a missing op also leaves the
    // key empty.
    if (req.path == QLatin1String("/v1/") || req.path == QLatin1String("/v1")) {
        key = req.query.value(QStringLiteral("op"));
        const auto it = operations().find(key);
        if (it != operations().end())
            handler = &it.value();
    } else {
        for (auto it = paths().cbegin(); it != paths().cend(); ++it) {
            // Comparing sizes makes the longest prefix win regardless of map order: "/files/big/a"
            // goes to "/files/big/" rather than to "/files/".
            if (req.path.startsWith(it.key()) && it.key().size() > key.size()) {
                key = it.key();
                handler = &it.value();
            }
        }
    }
    QTextStream(stderr) << "provider: " << req.method << ' ' << req.path << (key.isEmpty() ? QString() : QStringLiteral(" [") + key + QLatin1Char(']')) << Qt::endl;
    record(key, req);

    // The handler runs even when a fault will replace its reply afterwards, so its side effects
    // still happen.
    Reply reply = handler ? (*handler)(provider_, req) : Reply::notFound();
    const auto f = faults_.find(key);
    // Faults apply only to requests that found a handler, so an unknown operation always gets a
    // plain 404.
    if (!handler || f == faults_.end()) {
        answer(socket, reply, nullptr);
        return true;
    }
    // A copy is taken because the map entry may be erased below, while answer() and its timers
    // still read the fault.
    const Fault fault = f.value();
    // With times=2, the first answer leaves 1 and the second reaches 0 and erases the fault, so
    // the third request is answered normally; -1 never counts down.
    if (f->times > 0 && --f->times == 0)
        faults_.erase(f);

    if (fault.kind == QLatin1String("refuse")) {
        reply = Reply::refuse(fault.message);
    } else if (fault.kind == QLatin1String("status")) {
        reply.status = fault.status;
        reply.reason = fault.reason;
    } else if (fault.kind == QLatin1String("html")) {
        reply.contentType = "text/html; charset=utf-8";
    } else if (fault.kind == QLatin1String("body")) {
        reply.body = fault.body;
        reply.contentType = fault.contentType.isEmpty() ? QByteArray("application/json") : fault.contentType;
    } else if (fault.kind == QLatin1String("deep")) {
        // A successful envelope whose data nests `depth` arrays deep.
        const qsizetype depth = qsizetype(std::max<qint64>(1, fault.depth));
        // depth 3 gives {"status":"success","code":0,"data":[[[]]]}; a depth below 1 is raised to
        // 1.
        reply = Reply::bytes(R"({"status":"success","code":0,"data":)" + QByteArray(depth, '[') + QByteArray(depth, ']') + '}',
                             "application/json");
    } else if (fault.kind == QLatin1String("redirect")) {
        reply = Reply::bytes(QByteArray(), "text/plain", fault.status, "Temporary Redirect");
        reply.headers.append({"Location", fault.location});
    }
    answer(socket, reply, &fault);
    return true;
}

void ProviderServer::answer(QTcpSocket *socket, const Reply &reply, const Fault *fault)
{
    // Deferred lambdas hold this guarded pointer so that they can tell whether the socket has been
    // destroyed in the meantime.
    QPointer<QTcpSocket> s(socket);
    const QString kind = fault ? fault->kind : QString();
    if (kind == QLatin1String("drop")) {
        // Closes at once without writing anything, not even the status line.
        socket->abort();
        return;
    }
    if (kind == QLatin1String("cut")) {
        // The full length announced, half the body sent, then the connection dropped.
        socket->write(head(reply) + reply.body.left(reply.body.size() / 2));
        socket->flush();
        QTimer::singleShot(50, socket, [s] {
            if (s)
                s->abort();
        });
        return;
    }
    if (kind == QLatin1String("huge") || kind == QLatin1String("endless")) {
        // A JSON text that goes on and on: announced with its length ("huge"), or sent
        // until the client gives up, without a length ("endless").
        const bool endless = kind == QLatin1String("endless");
        QByteArray h = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        if (!endless)
            h += "Content-Length: " + QByteArray::number(fault->bytes) + "\r\n";
        h += "Connection: close\r\n\r\n";
        stream(socket, h, endless ? -1 : fault->bytes);
        return;
    }
    if (kind == QLatin1String("stall")) {
        // Nothing at all until the time is up (or the client gives up first).
        const int ms = fault->ms > 0 ? fault->ms : 60000;
        QTimer::singleShot(ms, socket, [this, s, reply] {
            if (s)
                answer(s, reply, nullptr);
        });
        return;
    }
    if (kind == QLatin1String("drip")) {
        // Headers now, then the body in pieces, one per interval.
        socket->write(head(reply));
        // chunks=6 with a 10-byte body gives 6 pieces cut at 0,1,3,5,6,8,10, that is sizes
        // 1,2,2,1,2,2; an empty body still gets one empty piece before the disconnect.
        const int pieces = std::max(1, std::min<int>(fault->chunks, int(reply.body.size())));
        const int interval = fault->ms > 0 ? fault->ms : 1000;
        // The timer is a child of the socket, so it is destroyed with the socket.
        auto *timer = new QTimer(socket);
        auto sent = std::make_shared<int>(0);
        const QByteArray body = reply.body;
        QObject::connect(timer, &QTimer::timeout, socket, [s, timer, sent, pieces, body] {
            if (!s)
                return;
            // Integer division spreads the remainder across the pieces, and the last boundary is
            // always exactly body.size().
            const qsizetype from = body.size() * *sent / pieces;
            ++*sent;
            const qsizetype to = body.size() * *sent / pieces;
            s->write(body.mid(from, to - from));
            if (*sent == pieces) {
                timer->stop();
                s->disconnectFromHost();
            }
        });
        timer->start(interval);
        return;
    }
    socket->write(head(reply) + reply.body);
    socket->disconnectFromHost();
}

void ProviderServer::stream(QTcpSocket *socket, QByteArray head, qint64 total)
{
    // The opened string value is never closed, so the JSON text never completes.
    static const QByteArray opening = R"({"status":"success","data":")";
    static const QByteArray piece(64 * 1024, 'x');
    QPointer<QTcpSocket> s(socket);
    auto sent = std::make_shared<qint64>(0);
    const auto more = [s, sent, total] {
        if (!s)
            return;
        // Keep a few pieces queued; the rest follows as they go out. A client that hung
        // up ends it.
        // (Over TLS the plain buffer empties into the encrypted one at once: count both.)
        const auto queued = [&s] {
            auto *tls = qobject_cast<QSslSocket *>(s.data());
            return s->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
        };
        // At most four 64 KiB pieces are kept queued; each bytesWritten signal calls this again to
        // top the queue up, so memory stays bounded whatever the total is.
        while (s->state() == QAbstractSocket::ConnectedState && queued() < 4 * piece.size()
               && (total < 0 || *sent < total)) {
            QByteArray chunk = *sent == 0 ? opening + piece : piece;
            if (total >= 0)
                chunk.truncate(qsizetype(std::min<qint64>(chunk.size(), total - *sent)));
            // A short write means the socket would not take the data, so the connection is aborted
            // rather than sending a gap.
            if (s->write(chunk) != chunk.size()) {
                s->abort();
                return;
            }
            *sent += chunk.size();
        }
        // The disconnect waits until the queue has drained; otherwise a later bytesWritten call
        // arrives here again.
        if (total >= 0 && *sent >= total && queued() == 0)
            s->disconnectFromHost();
    };
    socket->write(head);
    // Using the socket as the context object removes the connection when the socket is destroyed.
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
    if (auto *tls = qobject_cast<QSslSocket *>(socket))
        QObject::connect(tls, &QSslSocket::encryptedBytesWritten, socket, more);
    more();
}

void ProviderServer::record(const QString &key, const Request &request)
{
    // Requests are stored under the same key as faults, and only the last 100 per key are kept.
    auto &list = seen_[key];
    list.append(Json{{"method", request.method.toStdString()},
                     {"path", request.path.toStdString()},
                     {"query", fieldsJson(request.query)},
                     {"form", fieldsJson(request.form)},
                     {"content_type", request.contentType.toStdString()}});
    while (list.size() > 100)
        list.removeFirst();
}

Reply ProviderServer::control(const Request &request)
{
    // Whatever follows "/_test/" selects the control.
    const QString what = request.path.mid(int(qstrlen("/_test/")));
    if (what == QLatin1String("fault") && request.method == "POST") {
        const QString op = request.param(QStringLiteral("op"));
        Fault f;
        f.kind = request.param(QStringLiteral("kind"));
        static const QStringList kinds = {QStringLiteral("refuse"), QStringLiteral("status"), QStringLiteral("html"),
                                          QStringLiteral("body"),   QStringLiteral("stall"),  QStringLiteral("drip"),
                                          QStringLiteral("drop"),   QStringLiteral("cut"),    QStringLiteral("deep"),
                                          QStringLiteral("huge"),   QStringLiteral("endless"), QStringLiteral("redirect")};
        // An unknown kind is refused with 400 and leaves the stored faults unchanged.
        if (!kinds.contains(f.kind))
            return Reply::bytes("unknown fault kind\n", "text/plain", 400, "Bad Request");
        f.message = request.param(QStringLiteral("message"));
        // Without a status parameter, a fault keeps the default of 203, or 307 for a redirect as
        // set below.
        if (request.has(QStringLiteral("status")))
            f.status = request.param(QStringLiteral("status")).toInt();
        f.reason = request.param(QStringLiteral("reason")).toUtf8();
        f.body = request.param(QStringLiteral("body")).toUtf8();
        f.contentType = request.param(QStringLiteral("content_type")).toUtf8();
        f.ms = request.param(QStringLiteral("ms")).toInt();
        if (request.has(QStringLiteral("chunks")))
            f.chunks = request.param(QStringLiteral("chunks")).toInt();
        if (request.has(QStringLiteral("depth")))
            f.depth = request.param(QStringLiteral("depth")).toLongLong();
        if (request.has(QStringLiteral("bytes")))
            f.bytes = request.param(QStringLiteral("bytes")).toLongLong();
        f.location = request.param(QStringLiteral("location")).toUtf8();
        if (f.kind == QLatin1String("redirect") && !request.has(QStringLiteral("status")))
            f.status = 307;
        if (request.has(QStringLiteral("times")))
            f.times = request.param(QStringLiteral("times")).toInt();
        // Replaces any earlier fault for the same key.
        faults_.insert(op, f);
        return Reply::json(Json{{"ok", true}});
    }
    if (what == QLatin1String("clear") && request.method == "POST") {
        // Removes every fault but keeps the recorded requests.
        faults_.clear();
        return Reply::json(Json{{"ok", true}});
    }
    if (what == QLatin1String("requests")) {
        Json list = Json::array();
        // Path-prefix requests are found under their prefix, for example op=/files/; an unknown
        // key yields an empty list.
        for (const Json &j : seen_.value(request.param(QStringLiteral("op")))) 
            list.push_back(j);
        return Reply::json(Json{{"requests", list}});
    }
    return Reply::notFound();
}

} // namespace provider
