#pragma once

// The seam under VPNManager and GlobalConfig: everything they need of the operating
// system, as small abstract classes of our own. A backend (Linux today, an in-memory
// fake for tests, later one over NetworkExtension) fills them; the bridge's logic never
// asks which one it runs on. The backend is chosen in one place: Platform::current().

#include "tarnfly/base/Export.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnfly::base::platform {

// The system's connection status values. They are kept as plain integers because
// a system may report values we do not know; the manager must be able to ignore them.
namespace TunnelStatus {
constexpr qint64 Invalid = 0;
constexpr qint64 Disconnected = 1;
constexpr qint64 Connecting = 2;
constexpr qint64 Connected = 3;
constexpr qint64 Reasserting = 4;
constexpr qint64 Disconnecting = 5;
} // namespace TunnelStatus

// The system side of one tunnel: its status, starting and stopping it. status() may
// be read from any thread. statusDidChange is the
// status-change notification: emitted on the thread that owns the connection (the
// main thread), possibly with the value unchanged.
class TARNFLY_BASE_EXPORT TunnelConnection : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual qint64 status() const = 0;
    // Empty text when the start was accepted, else why it was refused. The outcome of an
    // accepted start shows only in later status changes.
    virtual QString startVPNTunnel() = 0;
    virtual void stopVPNTunnel() = 0;
    // Why the last start ended before the tunnel was ready, in the backend's or the
    // tunnel's own words; empty while it runs, after a stop the user asked for, and when
    // nothing is known.
    virtual QString failure() const { return {}; }
    // The local port the running tunnel sends its traffic figures from, so that the app
    // takes figures from it alone; none while no tunnel is up or it named none.
    virtual std::optional<quint16> statSourcePort() const { return std::nullopt; }

signals:
    void statusDidChange();
};

// What a tunnel configuration in the system preferences carries.
struct TunnelConfiguration {
    bool hasProtocolConfiguration = false;
    QString serverAddress;
    bool enabled = false;
    QString localizedDescription;
    bool onDemandEnabled = false;
    bool operator==(const TunnelConfiguration &) const = default;
};

using Completion = std::function<void(const QString &error)>;

// One tunnel configuration of the application, as the preferences know it. save() and
// load() complete later on the main thread, never inside the call.
class TARNFLY_BASE_EXPORT TunnelProviderManager {
public:
    virtual ~TunnelProviderManager() = default;
    TunnelConfiguration configuration;
    virtual std::shared_ptr<TunnelConnection> connection() = 0;
    virtual void saveToPreferences(Completion done) = 0;
    virtual void loadFromPreferences(Completion done) = 0;
};

using ManagerList = std::vector<std::shared_ptr<TunnelProviderManager>>;

// The application's tunnel configurations in the system preferences.
class TARNFLY_BASE_EXPORT TunnelPreferences {
public:
    virtual ~TunnelPreferences() = default;
    // Completes later on the main thread with the configurations found (maybe none) and
    // an error text (empty when none).
    virtual void loadAllFromPreferences(std::function<void(ManagerList, const QString &error)> done) = 0;
    // A new configuration, not yet saved, with an empty protocol configuration.
    virtual std::shared_ptr<TunnelProviderManager> createManager() = 0;
};

struct Notification {
    QString name;
};

// Named notifications inside the process. post() calls every observer of the name
// synchronously on the posting thread; an observer that has been destroyed is skipped.
class TARNFLY_BASE_EXPORT NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    virtual void post(const QString &name) = 0;
    virtual void addObserver(QObject *observer, const QString &name,
                             std::function<void(const Notification &)> selector) = 0;
    // An empty name removes the observer from every name.
    virtual void removeObserver(QObject *observer, const QString &name = {}) = 0;
};

// The plain in-process centre both backends use.
class TARNFLY_BASE_EXPORT LocalNotificationCenter final : public NotificationCenter {
public:
    void post(const QString &name) override;
    void addObserver(QObject *observer, const QString &name,
                     std::function<void(const Notification &)> selector) override;
    void removeObserver(QObject *observer, const QString &name = {}) override;

private:
    struct Entry {
        QPointer<QObject> observer;
        QObject *key;
        QString name;
        std::function<void(const Notification &)> selector;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The directory shared with the packet tunnel for an application group.
class TARNFLY_BASE_EXPORT GroupContainer {
public:
    virtual ~GroupContainer() = default;
    // The container's path, created if needed and private to the user; none when the
    // group cannot have one.
    virtual std::optional<QString> containerPath(const QString &groupIdentifier) = 0;
};

// The system log of the native side. Lines must never carry secrets.
class TARNFLY_BASE_EXPORT SystemLog {
public:
    virtual ~SystemLog() = default;
    virtual void write(const QString &line) = 0;
};

// The run-once guard for the process-wide instances.
using RunOnce = std::once_flag;

class TARNFLY_BASE_EXPORT Platform {
public:
    virtual ~Platform() = default;
    virtual TunnelPreferences &preferences() = 0;
    virtual NotificationCenter &notificationCenter() = 0;
    virtual GroupContainer &groupContainer() = 0;
    virtual SystemLog &systemLog() = 0;

    // The backend of this system, made on first use. The one place where the backend is
    // chosen; it comes with TarnflyBase (the core alone has no system backend).
    static std::shared_ptr<Platform> current();
    // Replaces the process-wide backend (tests, before the shared instances are made).
    static void setCurrent(std::shared_ptr<Platform> platform);
};

// Runs `fn` later on the main thread's event loop. Completions of every backend go this
// way, so that they arrive in the order they were posted (status changes included).
TARNFLY_BASE_EXPORT void postToMainThread(std::function<void()> fn);

// Whether a group identifier is fit to name a directory: reverse-domain form starting
// "group.", letters, digits, '.', '-' and '_' only, no empty label.
TARNFLY_BASE_EXPORT bool isValidGroupIdentifier(const QString &identifier);

} // namespace tarnfly::base::platform
