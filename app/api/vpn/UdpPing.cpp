#include "api/vpn/UdpPing.h"

#include "tarnfly/Log.h"
#include "tarnfly/Settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QStringDecoder>
#include <QTimer>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <coroutine>
#include <memory>

Q_LOGGING_CATEGORY(lcUdpPing, "app.udpping")
// The reason a round trip failed goes to the console in every build.
Q_LOGGING_CATEGORY(lcUdpPingConsole, "console.udpping")

namespace {

using Done = std::function<void(qint64)>;

// One round trip in flight. The 1500 ms timer alone closes the socket, even when the
// echo came back earlier; `done` runs exactly once, always from the event loop.
struct RoundTrip {
    QUdpSocket *socket = nullptr;
    qsizetype sent = 0;
    QByteArray collected;
    bool finished = false;
    UdpPing::Clock clock;
    Done done;

    void finish(qint64 result)
    {
        if (finished)
            return;
        finished = true;
        done(result);
    }
};

void reportError(const QString &why)
{
    qCInfo(lcUdpPingConsole).noquote() << why;
    qCCritical(lcUdpPing).noquote() << "udp ping error";
}

// Decodes the collected echo: UTF-8 text holding the decimal time that was sent.
std::optional<qint64> echoedTime(const QByteArray &bytes, QString &why)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    if (decoder.hasError()) {
        why = QStringLiteral("echo is not UTF-8: %1").arg(QString::fromLatin1(bytes.toHex()));
        return std::nullopt;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok) {
        why = QStringLiteral("echo is not a decimal number: %1").arg(text);
        return std::nullopt;
    }
    return value;
}

void startRoundTrip(const QHostAddress &target, quint16 port, UdpPing::Clock clock, Done done)
{
    auto trip = std::make_shared<RoundTrip>();
    trip->clock = std::move(clock);
    trip->done = std::move(done);
    // A failure found before anything was sent is still reported through the event
    // loop, so the waiting coroutine is always suspended when it resumes.
    const auto failSoon = [trip](const QString &why) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [trip, why] {
                reportError(why);
                trip->finish(-1);
            },
            Qt::QueuedConnection);
    };

    // Owned by the application until its timer deletes it, so a probe still waiting
    // when the app quits is closed with it.
    auto *socket = new QUdpSocket(QCoreApplication::instance());
    trip->socket = socket;
    // The wildcard of the target's family: an IPv4 socket cannot reach an IPv6 node.
    const bool v6 = target.protocol() == QAbstractSocket::IPv6Protocol;
    if (!socket->bind(v6 ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(QHostAddress::AnyIPv4), 0)) {
        failSoon(QStringLiteral("bind failed: %1").arg(socket->errorString()));
        socket->deleteLater();
        return;
    }

    const QByteArray payload = QByteArray::number(trip->clock());
    trip->sent = payload.size();
    if (socket->writeDatagram(payload, target, port) != payload.size()) {
        failSoon(QStringLiteral("send failed: %1").arg(socket->errorString()));
        socket->deleteLater();
        return;
    }

    QTimer::singleShot(UdpPing::kEchoWaitMs, socket, [trip] {
        qCInfo(lcUdpPing).noquote() << "Future.1500ms.close.udp";
        trip->socket->close();
        trip->socket->deleteLater();
        trip->finish(-1);
    });

    QObject::connect(socket, &QUdpSocket::readyRead, socket, [trip] {
        qCInfo(lcUdpPing).noquote() << "readyRead";
        // Every pending datagram is taken: a socket that is not drained is not
        // signalled again for the next one.
        while (!trip->finished && trip->socket->hasPendingDatagrams()) {
            trip->collected += trip->socket->receiveDatagram().data();
            if (trip->collected.size() < trip->sent)
                continue;
            QString why;
            const auto then = echoedTime(trip->collected, why);
            if (!then) {
                reportError(why);
                trip->finish(-1);
            } else {
                trip->finish(trip->clock() - *then);
            }
        }
        // Anything arriving after the answer is read and discarded until the timer
        // closes the socket.
        if (trip->finished)
            while (trip->socket->hasPendingDatagrams())
                trip->socket->receiveDatagram();
    });
}

// co_await on a round trip started with a completion callback.
struct RoundTripAwaiter {
    QHostAddress target;
    quint16 port;
    UdpPing::Clock clock;
    qint64 result = -1;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        startRoundTrip(target, port, clock, [this, handle](qint64 r) {
            result = r;
            handle.resume();
        });
    }
    qint64 await_resume() const noexcept { return result; }
};

qint64 systemClock() { return QDateTime::currentMSecsSinceEpoch(); }

// Only the standard numeric forms: QHostAddress alone would also take "127.1" or
// "0127.0.0.1" and probe an address nobody meant.
std::optional<QHostAddress> numericAddress(const QString &host)
{
    const QByteArray text = host.toLatin1();
    if (host.isEmpty() || text.contains('\0'))
        return std::nullopt;
    in6_addr buffer{};
    if (::inet_pton(AF_INET, text.constData(), &buffer) != 1 && ::inet_pton(AF_INET6, text.constData(), &buffer) != 1)
        return std::nullopt;
    return QHostAddress(host);
}

} // namespace

UdpPing::UdpPing(Clock clock, std::optional<quint16> port)
    : clock_(clock ? std::move(clock) : Clock(systemClock)), port_(port)
{
}

UdpPing *UdpPing::instance()
{
    // Made on first use and kept for the life of the process, like the controllers.
    static UdpPing *shared = new UdpPing();
    return shared;
}

QCoro::Task<qint64> UdpPing::_pingUdp(QString host)
{
    const std::optional<QHostAddress> target = numericAddress(host);
    if (!target) {
        // Node addresses are numeric; a name is never looked up. Such a node is
        // reported as timed out instead of ending the caller's sweep.
        reportError(QStringLiteral("not a numeric address: %1").arg(host));
        co_return -1;
    }
    // Named, not a temporary inside the co_await: g++ 12 mishandles the lifetime of
    // such temporaries with non-trivial members.
    RoundTripAwaiter roundTrip{*target, port_.value_or(tarnfly::Settings::current().echoPort), clock_};
    const qint64 result = co_await roundTrip;
    co_return result;
}

QCoro::Task<int> UdpPing::ping(QString host)
{
    const qint64 now = clock_();
    if (const auto it = cache_.constFind(host); it != cache_.constEnd() && now - it->second < kCacheMs)
        co_return it->first;

    for (int attempt = 0; attempt < 2; ++attempt) {
        const qint64 roundTrip = co_await _pingUdp(host);
        qCInfo(lcUdpPing).noquote() << QStringLiteral("ping %1 %2ms").arg(host).arg(roundTrip);
        if (roundTrip >= 0 && roundTrip <= 1000) {
            // A third of the round trip, not a half: the scale the node list's colour
            // bands are drawn for.
            const int latency = int(roundTrip / 3);
            if (latency < 100)
                cache_.insert(host, {latency, clock_()});
            co_return latency;
        }
    }
    co_return -1;
}
