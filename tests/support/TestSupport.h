#pragma once

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>
#include <QTest>

#include <functional>
#include <optional>

namespace testsupport {

// Runs the event loop until `done` holds or the deadline passes; true when it held.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 10000);

// Runs a coroutine to completion on the event loop and gives its value.
template <typename T>
T run(QCoro::Task<T> task, int timeoutMs = 20000)
{
    std::optional<T> result;
    bool finished = false;
    auto runner = [&]() -> QCoro::Task<void> {
        result.emplace(co_await std::move(task));
        finished = true;
    };
    auto t = runner();
    if (!waitUntil([&] { return finished; }, timeoutMs))
        qFatal("coroutine did not finish within %d ms", timeoutMs);
    return std::move(*result);
}

inline void run(QCoro::Task<void> task, int timeoutMs = 20000)
{
    bool finished = false;
    auto runner = [&]() -> QCoro::Task<void> {
        co_await std::move(task);
        finished = true;
    };
    auto t = runner();
    if (!waitUntil([&] { return finished; }, timeoutMs))
        qFatal("coroutine did not finish within %d ms", timeoutMs);
}

// Paths of the build and source trees (set by CTest; fall back to the working folder).
QString buildDir();
QString sourceDir();
// An executable built by this project, from the build's bin/ folder.
QString builtProgram(const QString &name);

} // namespace testsupport
