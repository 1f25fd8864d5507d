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

#include <algorithm>
#include <coroutine>
#include <memory>
#include <vector>

Q_LOGGING_CATEGORY(lcUdpPing, "app.udpping")
// The reason a round trip failed goes to the console in every build.
Q_LOGGING_CATEGORY(lcUdpPingConsole, "console.udpping")

namespace {

using Done = std::function<void(qint64)>;

// One round trip in flight. `done` runs exactly once, always from the event loop, and
// the socket is closed at the same moment: a sweep over a long node list must not
// hold one descriptor per node for the whole wait.
struct RoundTrip {
    QUdpSocket *socket = nullptr;
    qsizetype sent = 0;
    QByteArray collected;
    bool finished = false;
    UdpPing::Clock clock;
    Done done;

    void finish(qint64 result);
};

// Round trips in flight, so that they can be ended when the probe is abandoned.
std::vector<std::weak_ptr<RoundTrip>> &inFlight()
{
    static std::vector<std::weak_ptr<RoundTrip>> trips;
    return trips;
}

void RoundTrip::finish(qint64 result)
{
    if (finished)
        return;
    finished = true;
    auto &trips = inFlight();
    trips.erase(std::remove_if(trips.begin(), trips.end(),
                               [this](const std::weak_ptr<RoundTrip> &t) {
                                   const auto alive = t.lock();
                                   return !alive || alive.get() == this;
                               }),
                trips.end());
    if (socket) {
        // The wait timer is the socket's child and goes with it.
        socket->close();
        socket->deleteLater();
        socket = nullptr;
    }
    done(result);
}

// Text that came from outside (an echo, a host text from the node list) as one log
// line: line breaks, control characters, backslashes and bytes outside printable ASCII
// are written as escapes, and only a bounded prefix is shown, so the node cannot write
// lines of its own into the log.
QString escapedForLog(const QByteArray &bytes)
{
    constexpr qsizetype kMaxShown = 64;
    QString out;
    for (qsizetype i = 0; i < bytes.size() && i < kMaxShown; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            if (c >= 0x20 && c < 0x7f)
                out += QLatin1Char(char(c));
            else
                out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        }
    }
    if (bytes.size() > kMaxShown)
        out += QStringLiteral("... (%1 bytes)").arg(bytes.size());
    return out;
}

QString escapedForLog(const QString &text) { return escapedForLog(text.toUtf8()); }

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
        why = QStringLiteral("echo is not UTF-8: %1").arg(escapedForLog(bytes));
        return std::nullopt;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok) {
        why = QStringLiteral("echo is not a decimal number: %1").arg(escapedForLog(bytes));
        return std::nullopt;
    }
    return value;
}

void startRoundTrip(const QHostAddress &target, quint16 port, std::chrono::milliseconds wait, UdpPing::Clock clock,
                    Done done)
{
    auto trip = std::make_shared<RoundTrip>();
    inFlight().push_back(trip);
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

    // Owned by the application until the round trip ends, so a probe still waiting
    // when the app quits is closed with it.
    auto *socket = new QUdpSocket(QCoreApplication::instance());
    trip->socket = socket;
    // The wildcard of the target's family: an IPv4 socket cannot reach an IPv6 node.
    const bool v6 = target.protocol() == QAbstractSocket::IPv6Protocol;
    if (!socket->bind(v6 ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(QHostAddress::AnyIPv4), 0)) {
        failSoon(QStringLiteral("bind failed: %1").arg(socket->errorString()));
        return;
    }
    // Connected to the node: the kernel hands this socket only datagrams from the
    // node's address and echo port. Anyone else on the machine or the network who
    // learns the probe's port cannot answer for the node.
    socket->connectToHost(target, port);
    if (socket->state() != QAbstractSocket::ConnectedState) {
        failSoon(QStringLiteral("connect failed: %1").arg(socket->errorString()));
        return;
    }

    const QByteArray payload = QByteArray::number(trip->clock());
    trip->sent = payload.size();
    if (socket->write(payload) != payload.size()) {
        failSoon(QStringLiteral("send failed: %1").arg(socket->errorString()));
        return;
    }

    QTimer::singleShot(wait, socket, [trip] {
        qCInfo(lcUdpPing).noquote() << "Future.1500ms.close.udp";
        trip->finish(-1);
    });

    // A node that is not there at all answers with "port unreachable", which a
    // connected socket hears: that attempt has failed, no need to wait it out.
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [trip](QAbstractSocket::SocketError) {
        if (trip->finished || !trip->socket)
            return;
        reportError(QStringLiteral("echo socket error: %1").arg(trip->socket->errorString()));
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
    });
}

// co_await on a round trip started with a completion callback.
struct RoundTripAwaiter {
    QHostAddress target;
    quint16 port;
    std::chrono::milliseconds wait;
    UdpPing::Clock clock;
    qint64 result = -1;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        startRoundTrip(target, port, wait, clock, [this, handle](qint64 r) {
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

void UdpPing::abandonAll()
{
    ++generation_;
    // Copied first: each finish resumes its waiting caller, which may change the list.
    const std::vector<std::weak_ptr<RoundTrip>> trips = inFlight();
    for (const std::weak_ptr<RoundTrip> &weak : trips)
        if (const auto trip = weak.lock())
            trip->finish(-1);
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
        reportError(QStringLiteral("not a numeric address: %1").arg(escapedForLog(host)));
        co_return -1;
    }
    // Named, not a temporary inside the co_await: g++ 12 mishandles the lifetime of
    // such temporaries with non-trivial members.
    RoundTripAwaiter roundTrip{*target, port_.value_or(tarnfly::Settings::current().echoPort), echoWait_, clock_};
    const qint64 result = co_await roundTrip;
    co_return result;
}

QCoro::Task<int> UdpPing::ping(QString host)
{
    const qint64 now = clock_();
    if (const auto it = cache_.constFind(host); it != cache_.constEnd() && now - it->second < kCacheMs)
        co_return it->first;

    const quint64 generation = generation_;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const qint64 roundTrip = co_await _pingUdp(host);
        // Abandoned meanwhile: no second attempt, nothing cached.
        if (generation != generation_)
            co_return -1;
        qCInfo(lcUdpPing).noquote() << QStringLiteral("ping %1 %2ms").arg(escapedForLog(host)).arg(roundTrip);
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
