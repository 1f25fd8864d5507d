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
//                                 "closed", "opening", "opened", "closing"; with a
//                                 reachNode service, "opened" waits until the node has
//                                 answered, and a node that does not is "closed" next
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
        // Tries the node once before the link is announced open: calls `done` with an
        // empty text when it answered, else with why not. Unset: no node is tried.
        std::function<void(const QString &host, quint16 port, std::function<void(const QString &why)> done)> reachNode;
    };
    // The real ones: QDesktopServices, QCoreApplication::quit, the system's routing table,
    // a TCP connection to the node.
    static Services systemServices();

    // Opens a TCP connection to host:port and closes it again; `done` gets an empty text
    // once it is made, or why not (the look-up, a refusal, no answer within `boundMs`).
    static void reachByTcp(const QString &host, quint16 port, int boundMs, std::function<void(const QString &why)> done);
    static constexpr int kReachBoundMs = 8000;

    // `messenger` is the host's end; it, the manager and the store must outlive this.
    HostChannels(channel::BinaryMessenger *messenger, base::VPNManager *manager, base::GlobalConfig *config,
                 Services services, QObject *parent = nullptr);
    ~HostChannels() override;

    // The link-status text of a VPN manager status; none for values outside 0..3.
    static std::optional<QString> statusText(quint64 status);

    // Why an open failed, as one of a few reasons the app words for the user:
    // "routing_denied" / "routing_failed" (whole-machine routing not authorized, or not
    // possible), "unreachable" (the node did not answer), "unsupported" (the node's
    // protocol, obfuscation or cipher), "port_in_use" (the local proxy port), "rule_file",
    // "bad_config", "timeout" (never got ready), "no_tunnel" (no program to start),
    // "ended" (anything else); empty for an empty detail.
    static QString failureReason(const QString &detail);

private:
    void handle(const channel::MethodCall &call, const channel::MethodReply &reply);
    void open(const channel::MethodCall &call, const channel::MethodReply &reply);
    void onStatusNotification();
    void onNodeTried(quint64 open, const QString &why);

    QPointer<channel::BinaryMessenger> messenger_;
    channel::MethodChannel methods_;
    channel::EventChannel events_;
    base::VPNManager *manager_;
    base::GlobalConfig *config_;
    Services services_;
    std::optional<channel::EventSink> sink_;
    // Why the open under way or last made was refused here, before the tunnel started or
    // because its node did not answer.
    QString refusal_;
    // The node of the open under way, tried once the tunnel is up and before the link is
    // announced open; while it is tried, and while a tunnel whose node did not answer is
    // taken down, the host says "opening" and then "closed" and nothing between.
    struct NodeTrial {
        QString host;
        quint16 port = 0;
        bool started = false;
        bool failed = false;
    };
    std::optional<NodeTrial> trial_;
    quint64 opens_ = 0;
};

} // namespace tarnfly::host
