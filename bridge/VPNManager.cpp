/*
 * Drives the application's single tunnel configuration and announces its status. Each action asks
 * the platform preferences for the configurations and uses the first, working inside an
 * asynchronous completion. Every completion holds a QPointer, so an answer that arrives after this
 * object is gone does nothing. Status changes run from observe() into updateVPNStatus(), which
 * maps the system value onto 0..3, records the failure text and stats port, and posts
 * kStatusNotification to the callbacks registered through addStatusObserver(). restart() stops a
 * connected tunnel, polls on a timer until it is down, then calls start().
 */
#include "tarnfly/base/VPNManager.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>

namespace tarnfly::base {

using namespace platform;

const QString VPNManager::kStatusNotification = QStringLiteral("kProxyServiceVPNStatusNotification");
const QString VPNManager::kConfigurationName = QStringLiteral("TarnflyVpn");

// Two loads are issued: the first records that a configuration exists and announces its present
// status, the second attaches the status observer. Both do nothing when no configuration is found.
VPNManager::VPNManager(std::shared_ptr<Platform> platform, QObject *parent)
    : QObject(parent), platform_(std::move(platform))
{
    QPointer<VPNManager> self(this);
    loadProviderManager([self](Manager manager, const QString &) {
        if (!self || !manager)
            return;
        self->isVpnConfigurationAdded_ = true;
        self->updateVPNStatus(manager);
    });
    addVPNStatusObserver();
}

VPNManager::~VPNManager()
{
    // With no name given, this object's entries are removed from every notification name.
    platform_->notificationCenter().removeObserver(this);
}

void VPNManager::log(const QString &line) const { platform_->systemLog().write(line); }

// Names the manager's own statuses for the log; any other value is logged as its number, so 7
// gives "7".
QString VPNManager::statusName(quint64 status)
{
    switch (status) {
    case 0: return QStringLiteral("VPN_OFF");
    case 1: return QStringLiteral("VPN_CONNECTING");
    case 2: return QStringLiteral("VPN_ON");
    case 3: return QStringLiteral("VPN_DISCONNECTING");
    default: return QString::number(status);
    }
}

// Several system values fold into one: Reasserting counts as connecting (1) and Invalid as off
// (0). An unknown value such as 9 yields nothing, so updateVPNStatus leaves the last announced
// status in place.
std::optional<quint64> VPNManager::mapConnectionStatus(qint64 systemStatus)
{
    switch (systemStatus) {
    case TunnelStatus::Invalid:
    case TunnelStatus::Disconnected: return 0;
    case TunnelStatus::Connecting:
    case TunnelStatus::Reasserting: return 1;
    case TunnelStatus::Connected: return 2;
    case TunnelStatus::Disconnecting: return 3;
    default: return std::nullopt;
    }
}

void VPNManager::addVPNStatusObserver()
{
    // observerAdded_ is set only inside observe(), after an answer arrives, so two calls made
    // before then both load; observe() drops the second.
    if (observerAdded_)
        return;
    QPointer<VPNManager> self(this);
    loadProviderManager([self](Manager manager, const QString &) {
        if (self && manager)
            self->observe(manager);
    });
}

void VPNManager::observe(const Manager &manager)
{
    // A second request made before the first one's answer would register twice and
    // announce every change twice: the first one wins.
    if (observerAdded_)
        return;
    observerAdded_ = true;
    // The observation lasts as long as this object; updates run on the main thread.
    QPointer<VPNManager> self(this);
    // The lambda holds its own reference to the manager, so every later update reads the same
    // manager whose connection emitted.
    connect(manager->connection().get(), &TunnelConnection::statusDidChange, this, [self, manager] {
        if (self)
            self->updateVPNStatus(manager);
    });
}

// Posts even when the value is unchanged; start() relies on this to re-announce the status that
// still holds.
void VPNManager::setVpnStatus(quint64 status)
{
    vpnStatus_ = status;
    log(QStringLiteral("VPNManager VPNStatus = %1").arg(statusName(status)));
    platform_->notificationCenter().post(kStatusNotification);
}

void VPNManager::updateVPNStatus(const Manager &manager)
{
    // Failure text and stats port are refreshed on every change, even when the status is unknown
    // and nothing is posted.
    const auto mapped = mapConnectionStatus(manager->connection()->status());
    lastFailure_ = manager->connection()->failure();
    statSourcePort_ = manager->connection()->statSourcePort();
    if (mapped)
        setVpnStatus(*mapped);
}

void VPNManager::loadProviderManager(ManagerCompletion completion)
{
    platform_->preferences().loadAllFromPreferences(
        [completion](ManagerList list, const QString &error) {
            // Only the first configuration is used. An empty list passes a null manager with the
            // load error, which may itself be empty.
            if (!list.empty())
                completion(list.front(), {});
            else
                completion(nullptr, error);
        });
}

void VPNManager::loadAndCreateProviderManager(ManagerCompletion completion)
{
    auto platform = platform_;
    QPointer<VPNManager> self(this);
    platform_->preferences().loadAllFromPreferences(
        [platform, self, completion](ManagerList list, const QString &) {
            // The load error is ignored here: an empty list just creates a new configuration. An
            // existing one has the fields below rewritten every time.
            Manager manager = list.empty() ? platform->preferences().createManager() : list.front();
            TunnelConfiguration &c = manager->configuration;
            c.hasProtocolConfiguration = true;
            c.serverAddress = kConfigurationName;
            c.enabled = true;
            c.localizedDescription = kConfigurationName;
            c.onDemandEnabled = true;
            // The manager reaches the caller only after both the save and the reload succeed;
            // either error ends the chain with a null manager.
            manager->saveToPreferences([self, manager, completion](const QString &saveError) {
                if (!saveError.isEmpty()) {
                    completion(nullptr, saveError);
                    return;
                }
                manager->loadFromPreferences([self, manager, completion](const QString &loadError) {
                    if (!loadError.isEmpty()) {
                        completion(nullptr, loadError);
                        return;
                    }
                    if (self)
                        self->isVpnConfigurationAdded_ = true;
                    completion(manager, {});
                });
            });
        });
}

void VPNManager::start()
{
    QPointer<VPNManager> self(this);
    loadAndCreateProviderManager([self](Manager manager, const QString &error) {
        if (!self)
            return;
        if (!manager) {
            self->log(error);
            self->lastFailure_ = error.isEmpty() ? QStringLiteral("no tunnel configuration") : error;
            // The host has already answered the open and the app waits in "opening" for a
            // status: announce the one that still holds, so it returns to "closed".
            self->setVpnStatus(self->vpnStatus_);
            return;
        }
        const qint64 s = manager->connection()->status();
        // A tunnel already connecting, connected or disconnecting is left alone and nothing is
        // started.
        if (s == TunnelStatus::Disconnected || s == TunnelStatus::Invalid) {
            // Observed before the start, with the manager in hand: a system that
            // announces "connecting" at once must not go unheard.
            self->observe(manager);
            // A refused start shows in the status notifications; the backend logs why.
            manager->connection()->startVPNTunnel();
        }
    });
}

void VPNManager::stop()
{
    loadProviderManager([](Manager manager, const QString &) {
        if (manager)
            manager->connection()->stopVPNTunnel();
    });
}

void VPNManager::restart()
{
    QPointer<VPNManager> self(this);
    loadAndCreateProviderManager([self](Manager manager, const QString &) {
        if (!self || !manager)
            return;
        // Only a connected tunnel is stopped; a connecting one is left, and the poll waits for it
        // to go down until the limit.
        if (manager->connection()->status() == TunnelStatus::Connected)
            manager->connection()->stopVPNTunnel();
        self->restartVPNThread(manager);
    });
}

void VPNManager::restartVPNThread(Manager manager)
{
    // The wait is a timer on this object's event loop rather than a thread that sleeps:
    // every poll and the final start run where all other calls run, and the wait ends
    // with this object.
    updateVPNStatus(manager);
    // Any value at or below Disconnected (1) counts as down, so Invalid (0) does too.
    const auto isDown = [manager] { return manager->connection()->status() <= TunnelStatus::Disconnected; };
    if (isDown()) {
        start();
        // Emitted as soon as start() is requested, before its completion: true says the tunnel
        // went down, not that it came up.
        emit restartFinished(true);
        return;
    }
    auto *poll = new QTimer(this);
    poll->setInterval(restartInterval_);
    // The deadline runs from now. The limit is copied so the log names the limit that was in force
    // for this restart. With a 500 ms interval and a 5000 ms limit, about ten polls run before it
    // gives up.
    const QDeadlineTimer deadline(restartLimit_);
    const auto limit = restartLimit_;
    connect(poll, &QTimer::timeout, this, [this, poll, manager, isDown, deadline, limit] {
        updateVPNStatus(manager);
        const bool down = isDown();
        if (!down && !deadline.hasExpired())
            return;
        // deleteLater is needed because this runs inside the timer's own timeout signal.
        poll->stop();
        poll->deleteLater();
        if (down)
            start();
        else
            log(QStringLiteral("Error: the tunnel did not go down within %1 ms; restart abandoned").arg(limit.count()));
        // False when the deadline passed with the tunnel still up; start() is then not called.
        emit restartFinished(down);
    });
    poll->start();
}

void VPNManager::addStatusObserver(QObject *observer, Selector selector)
{
    platform_->notificationCenter().addObserver(observer, kStatusNotification, std::move(selector));
}

void VPNManager::removeStatusObserver(QObject *observer)
{
    platform_->notificationCenter().removeObserver(observer, kStatusNotification);
}

// Takes effect at the next restart; a poll already running keeps its own interval and deadline.
void VPNManager::setRestartPolling(std::chrono::milliseconds interval, std::chrono::milliseconds limit)
{
    restartInterval_ = interval;
    restartLimit_ = limit;
}

} // namespace tarnfly::base
