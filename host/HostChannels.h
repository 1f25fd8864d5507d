#pragma once

#include "NetworkFacts.h"

#include "tarnfly/base/GlobalConfig.h"
#include "tarnfly/base/VPNManager.h"
#include "tarnfly/channel/BinaryMessenger.h"
#include "tarnfly/channel/EventChannel.h"
#include "tarnfly/channel/MethodChannel.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace tarnfly::host {

// The host's side of the two channels the app talks to:
//   "speed.tarnfly.io/vpn"        open, close, status, exit_app, open_url, check_is_internet,
//                                 last_failure, stat_source
//                                 ("open": {"config": text, "system_proxy": bool, optional})
//                                 ("last_failure": {"reason": text, "detail": text}, both
//                                 empty when the last open brought the tunnel up)
//                                 ("stat_source": {"port": int} while the running tunnel
//                                 names the port it sends traffic figures from, else {})
//   "speed.tarnfly.io/vpnstatus"  one text per status notification of the VPN manager:
//                                 "closed", "opening", "opened", "closing"
class HostChannels final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HostChannels)
public:
    static const QString kMethodChannel;
    static const QString kEventChannel;

    struct Services {
        // Opens an address in the default browser; true when it was handed over.
        std::function<bool(const QUrl &)> openUrl;
        // Ends the application.
        std::function<void()> quit;
        std::shared_ptr<NetworkFacts> network;
    };
    // The real ones: QDesktopServices, QCoreApplication::quit, the system's routing table.
    static Services systemServices();

    // `messenger` is the host's end; it, the manager and the store must outlive this.
    HostChannels(channel::BinaryMessenger *messenger, base::VPNManager *manager, base::GlobalConfig *config,
                 Services services, QObject *parent = nullptr);
    ~HostChannels() override;

    // The link-status text of a VPN manager status; none for values outside 0..3.
    static std::optional<QString> statusText(quint64 status);

    // Why an open failed, as one of a few reasons the app words for the user:
    // "routing_denied" / "routing_failed" (whole-machine routing not authorized, or not
    // possible), "unsupported" (the node's protocol, obfuscation or cipher), "port_in_use" (the local
    // proxy port), "rule_file", "bad_config", "timeout" (never got ready), "no_tunnel" (no
    // program to start), "ended" (anything else); empty for an empty detail.
    static QString failureReason(const QString &detail);

private:
    void handle(const channel::MethodCall &call, const channel::MethodReply &reply);
    void open(const channel::MethodCall &call, const channel::MethodReply &reply);
    void onStatusNotification();

    QPointer<channel::BinaryMessenger> messenger_;
    channel::MethodChannel methods_;
    channel::EventChannel events_;
    base::VPNManager *manager_;
    base::GlobalConfig *config_;
    Services services_;
    std::optional<channel::EventSink> sink_;
    // Why the open under way or last made was refused here, before the tunnel started.
    QString refusal_;
};

} // namespace tarnfly::host
