#pragma once

#include "api/vpn/Statdata.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QUdpSocket;
class QTimer;

// Receives the packet tunnel's traffic-statistics datagrams and hands each decoded
// sample to a callback. Bad datagrams are dropped one by one; the listener goes on.
// The app opens one on 127.0.0.1, port stat_port of the settings
// (VpnApi::registerStatNotify); tests and the benchmark open their own elsewhere.
//
// Anyone on the machine can write to the port, so the listener never lets the port
// decide how long it runs: it reads at most kDatagramsPerTurn datagrams per turn of the
// event loop and leaves the rest waiting in the socket (the kernel drops what no longer
// fits), and it reports dropped datagrams in one log line per interval, not one each.
class StatListener : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatListener)
public:
    using Callback = std::function<void(const Statdata &)>;

    // The tunnel sends about one datagram a second; this is far above any real burst
    // and small enough that a turn of the loop stays short under a flood.
    static constexpr int kDatagramsPerTurn = 32;
    static constexpr std::chrono::milliseconds kDropReportInterval{1000};

    explicit StatListener(Callback callback, QObject *parent = nullptr);
    ~StatListener() override;

    // Binds the socket; false when the bind fails. The reason is logged in the console
    // category (every build writes it) and kept in errorText().
    bool listen(const QHostAddress &address, quint16 port);

    // The bound port (useful after listening on port 0).
    quint16 localPort() const;
    // Why the last listen() failed ("" after a successful one).
    QString errorText() const { return errorText_; }
    // Samples delivered and datagrams dropped so far.
    qint64 accepted() const { return accepted_; }
    qint64 dropped() const { return dropped_; }

    // Where figures may come from: the port the running tunnel sends them from, as the
    // host reports it. While one is set, only datagrams from that port on the loopback
    // are taken and another program writing to the port is dropped; with none (no
    // tunnel up, or one that names no port) figures are taken as they come.
    void setExpectedSender(std::optional<quint16> port) { expectedPort_ = port; }

    // How often dropped datagrams are summed up in the log (tests shorten it).
    void setDropReportInterval(std::chrono::milliseconds interval) { dropReportInterval_ = interval; }

private:
    void readPending();
    void readBatch();
    void noteDrop(const QString &why);
    void reportDrops();
    bool fromExpectedSender(const QHostAddress &address, quint16 port) const;

    Callback callback_;
    QUdpSocket *socket_ = nullptr;
    QTimer *dropReport_ = nullptr;
    std::chrono::milliseconds dropReportInterval_ = kDropReportInterval;
    QString errorText_;
    std::optional<quint16> expectedPort_;
    bool batchQueued_ = false;
    qint64 accepted_ = 0;
    qint64 dropped_ = 0;
    // Drops not yet in the log, and the reason of the last one.
    qint64 unreportedDrops_ = 0;
    QString lastDropReason_;
};
