#pragma once

#include "Operation.h"

#include <QAbstractHttpServer>
#include <QMap>

class QTcpSocket;

namespace provider {

// The HTTPS server: "/v1/?op=<name>" goes to the operation registered under that name,
// other paths to the longest registered path prefix, "/_test/..." to the fault and
// inspection controls a test uses (see README.md). Answers are written straight to the
// socket so that faults can hold them back or drip them out.
class ProviderServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    explicit ProviderServer(Provider &provider, QObject *parent = nullptr);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Fault {
        QString kind;  // refuse, status, html, body, stall, drip, drop, cut, deep, huge, endless, redirect
        QString message;
        int status = 203;
        QByteArray reason;
        QByteArray body;
        QByteArray contentType;
        int ms = 0;
        int chunks = 6;
        int times = -1;  // how many more answers it applies to; -1 until cleared
        qint64 depth = 100000;        // deep
        qint64 bytes = 300000000;     // huge
        QByteArray location;          // redirect
    };

    Reply control(const Request &request);
    void answer(QTcpSocket *socket, const Reply &reply, const Fault *fault);
    void record(const QString &key, const Request &request);
    // Writes `total` bytes of `fill` (or without end when total < 0) as the socket drains,
    // so a huge answer never sits in the stand-in's memory either.
    void stream(QTcpSocket *socket, QByteArray head, qint64 total);

    Provider &provider_;
    QMap<QString, Fault> faults_;
    QMap<QString, QList<Json>> seen_;
};

} // namespace provider
