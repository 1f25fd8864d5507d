/*
 * Provides an in-memory platform for tests. Persistence is one optional `stored` value on the
 * platform, with injectable errors and call counters. A single MemoryConnection is shared by all
 * managers, and its status changes only as its public fields prescribe. Managers reach the
 * platform through a raw pointer, so the platform must outlive them, while the connection is
 * shared ownership. Container paths are folders under a root given by the caller, and log lines go
 * into a list guarded by a mutex.
 */
#include "platform/memory/MemoryPlatform.h"

#include <QDir>
#include <QTimer>

namespace tarnfly::base::platform::memory {

QString MemoryConnection::startVPNTunnel()
{
    // Every attempt is counted, including failed ones; a non-empty startError returns before any
    // status change, and an empty statusAfterStart leaves the status untouched.
    ++startCalls_;
    if (!startError.isEmpty())
        return startError;
    if (statusAfterStart)
        setStatus(*statusAfterStart);
    return {};
}

void MemoryConnection::stopVPNTunnel()
{
    ++stopCalls_;
    if (statusAfterStop)
        setStatus(*statusAfterStop);
}

void MemoryConnection::setStatus(qint64 status)
{
    status_.store(status);
    // Unlike TunnelProcess, the signal is emitted synchronously inside the caller.
    emit statusDidChange();
}

class MemoryManager final : public TunnelProviderManager {
public:
    explicit MemoryManager(MemoryPlatform *platform) : platform_(platform), connection_(platform->connection_) {}

    // Held here, so a restart thread that still polls never reaches into the platform.
    std::shared_ptr<TunnelConnection> connection() override { return connection_; }

    void saveToPreferences(Completion done) override
    {
        // saveCalls counts failed attempts too; an injected saveError leaves stored as it was.
        ++platform_->saveCalls;
        const QString error = platform_->saveError;
        if (error.isEmpty())
            platform_->stored = configuration;
        postToMainThread([done, error] { done(error); });
    }

    void loadFromPreferences(Completion done) override
    {
        QString error = platform_->loadError;
        // With no injected error and nothing stored, loading fails with its own message, and
        // configuration keeps its previous value.
        if (error.isEmpty() && !platform_->stored)
            error = QStringLiteral("no such configuration");
        if (error.isEmpty())
            configuration = *platform_->stored;
        postToMainThread([done, error] { done(error); });
    }

private:
    MemoryPlatform *platform_;
    std::shared_ptr<MemoryConnection> connection_;
};

MemoryPlatform::MemoryPlatform(QString containerRoot)
    : containerRoot_(std::move(containerRoot)), connection_(std::make_shared<MemoryConnection>())
{
}

void MemoryPlatform::loadAllFromPreferences(std::function<void(ManagerList, const QString &)> done)
{
    ++loadAllCalls;
    ManagerList list;
    // An injected loadAllError suppresses the manager even when something is stored, and that
    // error is passed to done.
    if (loadAllError.isEmpty() && stored) {
        auto m = std::make_shared<MemoryManager>(this);
        m->configuration = *stored;
        list.push_back(m);
    }
    const QString error = loadAllError;
    postToMainThread([done, list, error] { done(list, error); });
}

std::shared_ptr<TunnelProviderManager> MemoryPlatform::createManager()
{
    auto m = std::make_shared<MemoryManager>(this);
    m->configuration.hasProtocolConfiguration = true;
    return m;
}

std::optional<QString> MemoryPlatform::containerPath(const QString &groupIdentifier)
{
    // Setting containerAvailable to false makes every identifier yield none, as if no container
    // existed.
    if (!containerAvailable || !isValidGroupIdentifier(groupIdentifier))
        return std::nullopt;
    const QString path = QDir(containerRoot_).filePath(groupIdentifier);
    if (!QDir().mkpath(path))
        return std::nullopt;
    return path;
}

void MemoryPlatform::write(const QString &line)
{
    // The same mutex guards logLines, which returns a copy taken under the lock.
    std::lock_guard lock(logMutex_);
    log_ << line;
}

QStringList MemoryPlatform::logLines() const
{
    std::lock_guard lock(logMutex_);
    return log_;
}

} // namespace tarnfly::base::platform::memory
