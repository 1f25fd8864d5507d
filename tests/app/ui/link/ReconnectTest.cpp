// When a lost link is connected again, and when not: the back-off, the bound, the user's
// touch and the network change, driven by the link states the controller would report.
#include "ui/link/Reconnect.h"

#include "TestSupport.h"

#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

using testsupport::waitUntil;

namespace {

// The link as the hooks see it: its state text, and what was asked of it.
struct Link {
    tarnfly::Link::State status = tarnfly::Link::State::Closed;
    int opens = 0, closes = 0;
    std::unique_ptr<Reconnect> reconnect;

    Link()
    {
        reconnect = std::make_unique<Reconnect>(Reconnect::Hooks{[this] { return status; }, [this] { ++opens; },
                                                                 [this] { ++closes; }});
        // Waits of 1 s … 60 s become 1 ms … 60 ms.
        reconnect->setDelayScale(0.001);
    }
    void move(const char *now)
    {
        const tarnfly::Link::State before = std::exchange(status, tarnfly::Link::fromText(QString::fromLatin1(now)));
        reconnect->statusChanged(before, status);
    }
    // Runs the event loop long enough for any scheduled attempt (the longest scaled wait).
    void settle() { testsupport::waitUntil([] { return false; }, 150); }
};

} // namespace

TEST(Reconnect, WaitsDoubleFromOneSecondUpToAMinute)
{
    const std::pair<int, int> rows[] = {{1, 1000},  {2, 2000},  {3, 4000},  {4, 8000},   {5, 16000},
                                        {6, 32000}, {7, 60000}, {8, 60000}, {30, 60000}, {0, 1000}};
    for (const auto &[attempt, ms] : rows)
        EXPECT_EQ(Reconnect::delayMs(attempt), ms) << "attempt " << attempt;
}

TEST(Reconnect, ALinkThatEndedByItselfIsOpenedAgainUntilItIsUp)
{
    Link link;
    link.move("opened");
    link.move("closed"); // nobody asked
    EXPECT_TRUE(link.reconnect->active());
    EXPECT_EQ(link.reconnect->attempt(), 1);
    ASSERT_TRUE(waitUntil([&] { return link.opens == 1; }));
    link.move("opening");
    link.move("opened");
    EXPECT_FALSE(link.reconnect->active());
    EXPECT_EQ(link.closes, 0);
    link.settle();
    EXPECT_EQ(link.opens, 1);
}

TEST(Reconnect, GivesUpAfterTheBoundAndSaysSo)
{
    Link link;
    QSignalSpy gaveUp(link.reconnect.get(), &Reconnect::gaveUp);
    link.move("opened");
    link.move("closed");
    for (int attempt = 1; attempt <= Reconnect::kMaxAttempts; ++attempt) {
        ASSERT_TRUE(waitUntil([&] { return link.opens == attempt; })) << "attempt " << attempt;
        EXPECT_EQ(link.reconnect->attempt(), attempt);
        link.move("opening");
        link.move("closed"); // this attempt failed
    }
    EXPECT_EQ(gaveUp.count(), 1);
    EXPECT_FALSE(link.reconnect->active());
    link.settle();
    EXPECT_EQ(link.opens, Reconnect::kMaxAttempts) << "no attempt after giving up";
}

TEST(Reconnect, AClosingTheUserAskedForIsLeftClosed)
{
    Link link;
    link.move("opened");
    link.move("closing");
    link.move("closed");
    EXPECT_FALSE(link.reconnect->active());
    link.settle();
    EXPECT_EQ(link.opens, 0);
}

TEST(Reconnect, TheUsersTouchWinsWhileWaiting)
{
    Link link;
    link.reconnect->setDelayScale(0.05); // 50 ms before the first attempt
    link.move("opened");
    link.move("closed");
    ASSERT_TRUE(link.reconnect->active());
    EXPECT_TRUE(link.reconnect->userTouch()) << "the touch is used up ending the reconnect";
    EXPECT_FALSE(link.reconnect->active());
    link.settle();
    EXPECT_EQ(link.opens, 0);
    EXPECT_FALSE(link.reconnect->userTouch()) << "with nothing going on, a touch is the button's own";
}

TEST(Reconnect, TheUsersTouchWinsOverAnAttemptOnItsWay)
{
    Link link;
    link.move("opened");
    link.move("closed");
    ASSERT_TRUE(waitUntil([&] { return link.opens == 1; }));
    link.move("opening");
    EXPECT_TRUE(link.reconnect->userTouch());
    link.move("opened");
    EXPECT_EQ(link.closes, 1) << "the attempt is closed as soon as it opened";
    EXPECT_FALSE(link.reconnect->active());
    // The user's own next connect is theirs: left open.
    link.move("closing");
    link.move("closed");
    link.move("opening");
    link.move("opened");
    EXPECT_EQ(link.closes, 1);
}

TEST(Reconnect, ANetworkChangeUnderAnOpenLinkTakesItDownAndUpAgain)
{
    Link link;
    link.move("opened");
    link.reconnect->networkChanged();
    EXPECT_EQ(link.closes, 1);
    EXPECT_TRUE(link.reconnect->active());
    link.move("closing");
    link.move("closed");
    EXPECT_EQ(link.opens, 1) << "opened again at once";
    link.move("opening");
    link.move("opened");
    EXPECT_FALSE(link.reconnect->active());
}

TEST(Reconnect, ANetworkChangeWithNoLinkDoesNothing)
{
    Link link;
    link.reconnect->networkChanged();
    link.move("opening"); // the user's own connect
    link.reconnect->networkChanged();
    link.settle();
    EXPECT_EQ(link.opens + link.closes, 0);
    EXPECT_FALSE(link.reconnect->active());
}

TEST(Reconnect, ANetworkThatComesBackCutsTheWaitShort)
{
    Link link;
    link.reconnect->setDelayScale(100); // 100 s before the first attempt
    link.move("opened");
    link.move("closed");
    link.settle();
    EXPECT_EQ(link.opens, 0);
    link.reconnect->networkChanged();
    EXPECT_TRUE(waitUntil([&] { return link.opens == 1; }));
}
