#include "ui/link/Reconnect.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcReconnect, "app.ui.link.reconnect")

namespace {

using State = tarnfly::Link::State;
constexpr State kOpened = State::Opened;
constexpr State kOpening = State::Opening;
constexpr State kClosed = State::Closed;

} // namespace

Reconnect::Reconnect(Hooks hooks, QObject *parent) : QObject(parent), hooks_(std::move(hooks))
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &Reconnect::fire);
}

int Reconnect::delayMs(int attempt)
{
    if (attempt <= 1)
        return 1000;
    if (attempt > 7)
        return kMaxDelayMs;
    return qMin(kMaxDelayMs, 1000 << (attempt - 1));
}

void Reconnect::start()
{
    cancelled_ = false;
    attempt_ = 1;
    if (!active_) {
        active_ = true;
        emit activeChanged();
    }
    schedule();
}

void Reconnect::schedule()
{
    const int wait = int(delayMs(attempt_) * scale_);
    qCInfo(lcReconnect).noquote() << QStringLiteral("reconnect attempt %1 in %2 ms").arg(attempt_).arg(wait);
    timer_.start(wait);
}

void Reconnect::stop()
{
    timer_.stop();
    restarting_ = false;
    attempt_ = 0;
    if (active_) {
        active_ = false;
        emit activeChanged();
    }
}

void Reconnect::fire()
{
    // Only from a closed link: one that is still closing is opened when it has closed.
    if (active_ && hooks_.status() == kClosed)
        hooks_.open();
}

void Reconnect::statusChanged(State before, State now)
{
    if (now == kOpened) {
        if (cancelled_) {
            // The user stopped it while this attempt was on its way.
            cancelled_ = false;
            hooks_.close();
        }
        stop();
        return;
    }
    if (now != kClosed)
        return;
    if (cancelled_) {
        // The attempt the user stopped did not open after all.
        cancelled_ = false;
        return;
    }
    if (restarting_) {
        // Closed by us for a network change: open again, at once.
        restarting_ = false;
        attempt_ = 1;
        if (active_)
            hooks_.open();
        return;
    }
    if (before == kOpened) {
        qCInfo(lcReconnect) << "the link ended without being asked to";
        start();
        return;
    }
    if (before == kOpening && active_) {
        if (attempt_ >= kMaxAttempts) {
            qCWarning(lcReconnect) << "reconnect given up after" << attempt_ << "attempts";
            stop();
            emit gaveUp();
            return;
        }
        ++attempt_;
        schedule();
    }
}

void Reconnect::networkChanged()
{
    const State status = hooks_.status();
    if (status == kOpened) {
        // The tunnel was bound to where the machine was: take the link down and up again,
        // so it goes out where the machine is now and the screen shows that.
        qCInfo(lcReconnect) << "the network changed under an open link";
        restarting_ = true;
        cancelled_ = false;
        attempt_ = 1;
        if (!active_) {
            active_ = true;
            emit activeChanged();
        }
        hooks_.close();
        return;
    }
    if (active_ && status == kClosed && timer_.isActive()) {
        // The network came back while we waited: try now rather than at the end of the wait.
        timer_.start(0);
    }
}

bool Reconnect::userTouch()
{
    if (!active_)
        return false;
    const State status = hooks_.status();
    qCInfo(lcReconnect) << "reconnect stopped by the user";
    if (status == kOpening) {
        // A connect cannot be stopped half way: it is closed as soon as it has opened.
        cancelled_ = true;
    }
    stop(); // a link we were closing for a restart stays closed
    return true;
}
