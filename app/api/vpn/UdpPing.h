#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

// Measures a node's latency: one small UDP datagram with the current time goes to the
// node's echo port, and the echoed time gives the round trip. Good results (below
// 100 ms) are cached per host text for ten minutes.
class UdpPing {
    Q_DISABLE_COPY_MOVE(UdpPing)
public:
    // Milliseconds since the Unix epoch (wall clock).
    using Clock = std::function<qint64()>;

    static constexpr int kEchoWaitMs = 1500;
    static constexpr qint64 kCacheMs = 600000;

    // The app uses the shared probe, which sends to echo_port of the settings (5252
    // unless set), read at every round trip; tests make their own with a clock they
    // move by hand and the port of their echo socket.
    explicit UdpPing(Clock clock = {}, std::optional<quint16> port = std::nullopt);
    static UdpPing *instance();

    // How long a round trip waits for its echo (kEchoWaitMs unless changed). Tests
    // shorten it instead of waiting out silent nodes.
    void setEchoWait(std::chrono::milliseconds wait) { echoWait_ = wait; }
    std::chrono::milliseconds echoWait() const { return echoWait_; }

    // Ends every round trip in flight (of every probe) at once with -1, and the pings
    // waiting on them without a second attempt: for when their callers are going away
    // and must not stay suspended until the app ends.
    void abandonAll();

    // The latency to show, in ms (0 to 333), or -1 when two attempts got no good echo.
    QCoro::Task<int> ping(QString host);
    // One round trip in ms, or -1 (no echo within 1500 ms, a bad echo, or a host text
    // that is not a numeric address).
    QCoro::Task<qint64> _pingUdp(QString host);

private:
    Clock clock_;
    std::optional<quint16> port_;
    std::chrono::milliseconds echoWait_{kEchoWaitMs};
    quint64 generation_ = 0;
    // host text -> (latency, time measured)
    QHash<QString, std::pair<int, qint64>> cache_;
};
