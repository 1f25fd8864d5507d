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

// Makes `path` a file that exists, opens, and fails on every read, for root as well (CI
// runs as root, which reads a file without read permission): a link to the process's own
// memory file, whose first page is never mapped. False when the link cannot be made.
bool makeUnreadableFile(const QString &path);

// Paths of the build and source trees (set by CTest; fall back to the working folder).
QString buildDir();
QString sourceDir();
// An executable built by this project, from the build's bin/ folder.
QString builtProgram(const QString &name);

// A UDP port the system hands out on this address (free when asked), or 0 when none can
// be had. Tests use it instead of the app's well-known ports, which the app itself or a
// second copy of the suite may hold.
quint16 freeUdpPort(const QString &address);

// The product's version and build number as the build tree's CMake cache records them:
// what the app reports must match these, which the compiler definitions it is built with
// cannot check on their own. Empty when the cache cannot be read.
struct ProjectVersion {
    QString name; // "1.0.0"
    QString code; // the build number
};
ProjectVersion projectVersion();

} // namespace testsupport
