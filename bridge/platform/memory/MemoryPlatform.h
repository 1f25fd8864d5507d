#pragma once

// An in-process backend whose connection status is moved by hand and whose failures can
// be injected, so that VPNManager's and GlobalConfig's logic can be driven without the
// system. Completions arrive later on the event loop, as the real preferences do.
// A test fake: built as its own library for tests and fuzzing, never shipped.

#include "platform/Platform.h"

#include <QStringList>

#include <mutex>

namespace tarnfly::base::platform::memory {

class MemoryPlatform;

class MemoryConnection final : public TunnelConnection {
    Q_OBJECT
public:
    qint64 status() const override { return status_.load(); }
    QString startVPNTunnel() override;
    void stopVPNTunnel() override;

    // Moves the status (any value, also unknown ones) and emits statusDidChange.
    void setStatus(qint64 status);

    int startCalls() const { return startCalls_.load(); }
    int stopCalls() const { return stopCalls_.load(); }
    // A refusal text for the next starts ("" accepts).
    QString startError;
    // Where start and stop move the status (none: left for the test to move).
    std::optional<qint64> statusAfterStart;
    std::optional<qint64> statusAfterStop;
    // The port a connected tunnel names for its traffic figures (none: it names none).
    std::optional<quint16> statSource;
    std::optional<quint16> statSourcePort() const override
    {
        return status() == TunnelStatus::Connected ? statSource : std::nullopt;
    }

private:
    std::atomic<qint64> status_{TunnelStatus::Disconnected};
    std::atomic<int> startCalls_{0};
    std::atomic<int> stopCalls_{0};
};

class MemoryPlatform final : public Platform,
                                                 public TunnelPreferences,
                                                 public GroupContainer,
                                                 public SystemLog {
public:
    // `containerRoot`: the folder under which group containers are made.
    explicit MemoryPlatform(QString containerRoot);

    TunnelPreferences &preferences() override { return *this; }
    NotificationCenter &notificationCenter() override { return center_; }
    GroupContainer &groupContainer() override { return *this; }
    SystemLog &systemLog() override { return *this; }

    void loadAllFromPreferences(std::function<void(ManagerList, const QString &)> done) override;
    std::shared_ptr<TunnelProviderManager> createManager() override;
    std::optional<QString> containerPath(const QString &groupIdentifier) override;
    void write(const QString &line) override;

    // What the preferences hold; none until a save succeeded.
    std::optional<TunnelConfiguration> stored;
    // Injected failures ("" = none).
    QString loadAllError;
    QString saveError;
    QString loadError;
    // Whether containerPath() gives a container at all.
    bool containerAvailable = true;

    int saveCalls = 0;
    int loadAllCalls = 0;
    std::shared_ptr<MemoryConnection> connection() const { return connection_; }
    QStringList logLines() const;

private:
    friend class MemoryManager;
    QString containerRoot_;
    LocalNotificationCenter center_;
    std::shared_ptr<MemoryConnection> connection_;
    mutable std::mutex logMutex_;
    QStringList log_;
};

} // namespace tarnfly::base::platform::memory
