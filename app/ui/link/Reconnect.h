#pragma once

// Brings a link back that ended without the user asking: the tunnel ended by itself, or the
// machine's network changed under an open link (a new address, another network, a resume).
// It connects again to the same node after 1, 2, 4 … 60 s, and gives up after
// kMaxAttempts failed attempts. A user's touch of the button always wins: it ends a
// reconnect, and an attempt already on its way is closed again as soon as it opens.
//
// The link itself stays with its controller: this class only decides when to open and
// close, through the two hooks, from the link states it is told.
#include <tarnfly/LinkState.h>

#include <QObject>
#include <QTimer>

#include <functional>

class Reconnect final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Reconnect)
public:
    static constexpr int kMaxAttempts = 8;
    static constexpr int kMaxDelayMs = 60000;

    struct Hooks {
        std::function<tarnfly::Link::State()> status; // where the link stands
        std::function<void()> open;      // connect again to the same node
        std::function<void()> close;     // close the link
    };

    explicit Reconnect(Hooks hooks, QObject *parent = nullptr);

    // The wait before attempt `attempt` (1 for the first): 1 s, doubled each time, at most 60 s.
    static int delayMs(int attempt);
    // Scales every wait (tests).
    void setDelayScale(double scale) { scale_ = scale; }

    // Reconnecting: from the moment the link was lost until it is open again, the user
    // stops it or it is given up.
    bool active() const { return active_; }
    // The attempt under way or waited for (1 for the first); 0 when not active.
    int attempt() const { return active_ ? attempt_ : 0; }

    // The link's state moved from `before` to `now`.
    void statusChanged(tarnfly::Link::State before, tarnfly::Link::State now);
    // The machine's addresses or links changed.
    void networkChanged();
    // The user touched the button: true when that touch was used up ending a reconnect.
    bool userTouch();

Q_SIGNALS:
    void activeChanged();
    // Every attempt failed.
    void gaveUp();

private:
    void start();
    void schedule();
    void stop();
    void fire();

    Hooks hooks_;
    QTimer timer_;
    bool active_ = false;
    bool restarting_ = false; // we closed an open link for a network change
    bool cancelled_ = false;  // the user ended it while an attempt was opening
    int attempt_ = 0;
    double scale_ = 1.0;
};
