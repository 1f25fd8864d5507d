#pragma once

// Hears the kernel announce that the machine's addresses or links changed (a new DHCP
// lease, another Wi-Fi, a cable, a resume elsewhere) on a routing netlink socket. It works
// wherever the process's network is, a network namespace included, and needs no service
// on the bus. A burst of announcements (an interface coming up brings several) is one
// change, told once it has been quiet for a moment.
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>

class AddressWatch final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AddressWatch)
public:
    explicit AddressWatch(QObject *parent = nullptr);
    ~AddressWatch() override;

    // False when the socket could not be opened (then no change is ever told).
    bool watching() const { return fd_ >= 0; }
    void setQuietMs(int ms) { quiet_.setInterval(ms); }

Q_SIGNALS:
    void changed();

private:
    void drain();

    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer quiet_;
};
