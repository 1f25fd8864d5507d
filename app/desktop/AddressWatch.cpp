/*
 * Opens a routing netlink socket subscribed to link, address and route groups, and lets a
 * QSocketNotifier call drain() whenever datagrams wait. drain() keeps only messages sent by the
 * kernel that are of the six change types, and then restarts the single-shot quiet_ timer.
 * changed() fires only when that timer runs out, so a burst becomes one signal. If socket or bind
 * fails, fd_ stays -1, no notifier exists and nothing is heard.
 */
#include "desktop/AddressWatch.h"

#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcAddressWatch, "app.desktop.addresses")

namespace {

// Datagrams read per turn of the event loop: a flood of announcements cannot hold it.
constexpr int kMaxReadsPerTurn = 64;

} // namespace

AddressWatch::AddressWatch(QObject *parent) : QObject(parent)
{
    // Each relevant drain restarts this timer, so changed() waits until announcements have stopped
    // for 500 ms, or for the interval that setQuietMs sets.
    quiet_.setSingleShot(true);
    quiet_.setInterval(500);
    connect(&quiet_, &QTimer::timeout, this, &AddressWatch::changed);

    // Non-blocking, so drain's loop ends on an error once the queue is empty instead of stalling
    // the event loop.
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) {
        qCWarning(lcAddressWatch).noquote() << "network changes are not heard: " + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        qCWarning(lcAddressWatch).noquote() << "network changes are not heard: " + QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd_);
        fd_ = -1;
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(qintptr(fd_), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &AddressWatch::drain);
}

AddressWatch::~AddressWatch()
{
    notifier_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

void AddressWatch::drain()
{
    // Aligned so the bytes can be walked as nlmsghdr records; a datagram longer than 8192 bytes is
    // cut to the buffer.
    alignas(nlmsghdr) char buffer[8192];
    bool relevant = false;
    for (int i = 0; i < kMaxReadsPerTurn; ++i) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n < 0) {
            if (errno == ENOBUFS)
                relevant = true; // announcements were lost: something changed
            break;
        }
        // Only the kernel speaks for the machine's addresses.
        if (from.nl_pid != 0)
            continue;
        // NLMSG_OK and NLMSG_NEXT shrink left as they step, so the walk stops at the datagram's
        // end or at a header whose length does not fit.
        int left = int(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            switch (h->nlmsg_type) {
            case RTM_NEWADDR:
            case RTM_DELADDR:
            case RTM_NEWLINK:
            case RTM_DELLINK:
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
                relevant = true;
                break;
            default:
                break;
            }
        }
    }
    if (relevant)
        quiet_.start();
}
