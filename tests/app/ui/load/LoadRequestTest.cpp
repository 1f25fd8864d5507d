#include "ui/load/LoadState.h"

#include "TestSupport.h"

#include <QCoro/QCoroTimer>
#include <QObject>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

// An answer that comes after `ms`, as a service's does.
QCoro::Task<Result<int>> answerAfter(int ms, int value)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
    co_return Result<int>::success(value);
}

// What a controller does with the piece: the answer it is handed, or nothing.
struct Owner : QObject {
    LoadRequest load{Load::State::None};
    std::optional<int> taken;
    int handed = 0;

    QCoro::Task<void> ask(int ms, int value)
    {
        QCoro::Task<Result<int>> request = answerAfter(ms, value);
        const std::optional<Result<int>> answer = co_await load.latest(this, std::move(request));
        if (!answer)
            co_return;
        ++handed;
        taken = answer->value();
    }
};

TEST(LoadRequest, OnlyTheLastRequestStartedIsAnswered)
{
    Owner owner;
    // The first request's answer comes last, and is handed to nobody.
    QCoro::Task<void> slow = owner.ask(300, 1);
    QCoro::Task<void> fast = owner.ask(0, 2);
    testsupport::run(std::move(fast));
    EXPECT_EQ(owner.taken, 2);
    testsupport::run(std::move(slow));
    EXPECT_EQ(owner.taken, 2);
    EXPECT_EQ(owner.handed, 1);
    // A later request is answered again.
    testsupport::run(owner.ask(0, 3));
    EXPECT_EQ(owner.taken, 3);
}

TEST(LoadRequest, AnOwnerThatWentGetsNothing)
{
    auto owner = std::make_unique<Owner>();
    bool resumed = false;
    // Awaited from outside the owner, so the wait outlives it.
    auto wait = [](LoadRequest *load, QObject *of, bool &resumed) -> QCoro::Task<void> {
        QCoro::Task<Result<int>> request = answerAfter(100, 7);
        const std::optional<Result<int>> answer = co_await load->latest(of, std::move(request));
        resumed = true;
        EXPECT_FALSE(answer.has_value()) << "the owner has gone";
    };
    QCoro::Task<void> waiting = wait(&owner->load, owner.get(), resumed);
    owner.reset();
    testsupport::run(std::move(waiting));
    EXPECT_TRUE(resumed);
}

TEST(LoadRequest, StateAndMessageAreTheLastSet)
{
    LoadRequest load{Load::State::Loading};
    EXPECT_EQ(load.state(), Load::State::Loading);
    load.set(Load::State::Error, QStringLiteral("error"));
    EXPECT_EQ(load.state(), Load::State::Error);
    EXPECT_EQ(load.message(), QStringLiteral("error"));
    load.set(Load::State::Success);
    EXPECT_EQ(load.message(), QString()) << "a new state drops the old failure text";
}

} // namespace
