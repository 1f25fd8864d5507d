#pragma once

#include "platform/Platform.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

namespace tarnfly::base {

// Drives the system tunnel of the application: finds or creates the tunnel
// configuration "TarnflyVpn" in the system preferences, starts, stops and restarts the
// tunnel, and keeps its state as one of four values (0 off, 1 connecting, 2 on,
// 3 disconnecting). Every update is announced by the notification
// "kProxyServiceVPNStatusNotification"; receivers read vpnStatus().
//
// All calls belong on the main thread; restart() waits for the tunnel to go down with a
// timer on that thread's event loop, so every status update and the final start run there.
class TARNFLY_BASE_EXPORT VPNManager : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VPNManager)
public:
    using Manager = std::shared_ptr<platform::TunnelProviderManager>;
    using ManagerCompletion = std::function<void(Manager manager, const QString &error)>;
    using Selector = std::function<void(const platform::Notification &)>;

    static const QString kStatusNotification; // "kProxyServiceVPNStatusNotification"
    static const QString kConfigurationName;  // "TarnflyVpn"

    // The process-wide instance on the platform's backend, made once.
    static VPNManager *shareManager();

    // init: starts looking for an existing configuration at once (a first status
    // notification follows when there is one) and registers the status observation.
    explicit VPNManager(std::shared_ptr<platform::Platform> platform, QObject *parent = nullptr);
    ~VPNManager() override;

    bool isVpnConfigurationAdded() const { return isVpnConfigurationAdded_; }
    void addVPNStatusObserver();
    void setVpnStatus(quint64 status);
    void updateVPNStatus(const Manager &manager);
    void loadProviderManager(ManagerCompletion completion);
    void loadAndCreateProviderManager(ManagerCompletion completion);
    void start();
    void stop();
    void restart();
    void restartVPNThread(Manager manager);
    void addStatusObserver(QObject *observer, Selector selector);
    void removeStatusObserver(QObject *observer);
    quint64 vpnStatus() const { return vpnStatus_; }
    // Why the last start did not bring the tunnel up (the connection's failure, or a
    // configuration that could not be loaded); empty when it came up or nothing is known.
    QString lastFailure() const { return lastFailure_; }
    // The port the running tunnel sends its traffic figures from; none when no tunnel
    // runs or it named none.
    std::optional<quint16> statSourcePort() const { return statSourcePort_; }

    // The log name of a status value ("VPN_OFF", ...).
    static QString statusName(quint64 status);
    // The status value of a system connection status; none for values we do not know.
    static std::optional<quint64> mapConnectionStatus(qint64 systemStatus);

    // How restart() waits for the tunnel to go down: a poll every `interval`, giving up
    // (without starting) after `limit`, so that a tunnel that never goes down cannot
    // keep the wait going for ever.
    void setRestartPolling(std::chrono::milliseconds interval, std::chrono::milliseconds limit);
    std::chrono::milliseconds restartWaitLimit() const { return restartLimit_; }

signals:
    // The restart's wait has ended, with a start or without (tests wait for it).
    void restartFinished(bool started);

private:
    void log(const QString &line) const;
    // Follows the manager's connection status (once for the life of this object).
    void observe(const Manager &manager);

    std::shared_ptr<platform::Platform> platform_;
    bool observerAdded_ = false;
    bool isVpnConfigurationAdded_ = false;
    quint64 vpnStatus_ = 0;
    QString lastFailure_;
    std::optional<quint16> statSourcePort_;
    std::chrono::milliseconds restartInterval_{500};
    std::chrono::milliseconds restartLimit_{30000};
};

} // namespace tarnfly::base
