#pragma once

#include "api/vpn/Statdata.h"

#include <QHostAddress>
#include <QObject>

#include <functional>

class QUdpSocket;

// Receives the packet tunnel's traffic-statistics datagrams and hands each decoded
// sample to a callback. Bad datagrams are dropped one by one; the listener goes on.
// The app opens one on 127.0.0.1:1090 (VpnApi::registerStatNotify); tests and the
// benchmark open their own on other ports.
class StatListener : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatListener)
public:
    using Callback = std::function<void(const Statdata &)>;

    explicit StatListener(Callback callback, QObject *parent = nullptr);
    ~StatListener() override;

    // Binds the socket; false (and the reason logged at error level) when the bind fails.
    bool listen(const QHostAddress &address, quint16 port);

    // The bound port (useful after listening on port 0).
    quint16 localPort() const;
    // Samples delivered and datagrams dropped so far.
    qint64 accepted() const { return accepted_; }
    qint64 dropped() const { return dropped_; }

private:
    void readPending();

    Callback callback_;
    QUdpSocket *socket_ = nullptr;
    qint64 accepted_ = 0;
    qint64 dropped_ = 0;
};
