#pragma once

#include "api/vpn/NetworkAdapter.h"
#include "api/vpn/Statdata.h"
#include "utils/Result.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QVariant>

#include <functional>
#include <variant>

namespace tarnfly::channel {
class BinaryMessenger;
}

class StatListener;

// The user interface's only road to the host for tunnel work: the method channel
// "speed.tarnfly.io/vpn", the status event channel "speed.tarnfly.io/vpnstatus", the
// machine's network adapters and the traffic-statistics listener.
//
// A host that answers with an error is handled per operation (below). Anything else
// that goes wrong with a call (the host does not know the method, the answer has the
// wrong type, a required answer is missing) comes back as a failed Result for the
// caller to log.
class VpnApi {
public:
    using Done = std::monostate;
    using StatusCallback = std::function<void(const QVariant &event)>;
    using StatCallback = std::function<void(const Statdata &)>;
    using AdapterSource = std::function<Result<QList<NetworkAdapter>>()>;

    // Set once by the app's entry, before any controller runs.
    static void setMessenger(tarnfly::channel::BinaryMessenger *messenger);
    static tarnfly::channel::BinaryMessenger *messenger();

    // Whether the desktop's proxy follows the link: the user's setting, kept in step by
    // AppCtrl and sent with every "open". On until told otherwise, as the setting is.
    static void setSystemProxy(bool on);
    static bool systemProxy();
    // Whether the link reaches every program of the machine (and the kill switch with it):
    // sent with every "open" as "whole_machine" and "kill_switch". Off until told.
    static void setWholeMachine(bool on, bool killSwitch);
    static bool wholeMachine();

    // "open" with {"config": text, "system_proxy": bool, "whole_machine": bool,
    // "kill_switch": bool}. A host error is logged as "error"
    // and completes normally.
    static QCoro::Task<Result<Done>> open(QString config);
    // "close". A host error is logged as "error" and completes normally.
    static QCoro::Task<Result<Done>> close();
    // "status": the host's link status text, or "error" when the host answers with an error.
    static QCoro::Task<Result<QString>> status();
    // "last_failure": why the last open did not bring the tunnel up, as the host's reason
    // code ("routing_denied", "routing_failed", "unsupported", "port_in_use", "rule_file", "bad_config", "timeout",
    // "no_tunnel", "ended"; empty when nothing failed). Fails on a host error.
    static QCoro::Task<Result<QString>> lastFailure();
    // "stat_source": the port the running tunnel sends its traffic figures from, as the
    // host read it from the tunnel; none when it names none. Fails on a host error.
    static QCoro::Task<Result<std::optional<quint16>>> statSource();
    // "exit_app". A host error is logged and completes normally.
    static QCoro::Task<Result<Done>> exitApp();
    // "open_url" with {"url": url}: the host's boolean; a host error fails with "error".
    static QCoro::Task<Result<bool>> openUrl(QString url);
    // "check_is_internet" with {"ip": ip}: whether that adapter reaches the internet;
    // a host error fails with "error".
    static QCoro::Task<Result<bool>> checkIsInternet(QString ip);

    // Every event of the status stream goes, unchanged, to the callback. Never cancelled.
    static void registerStatusNotify(StatusCallback callback);

    // The machine's interfaces with their first address; loopback and link-local
    // addresses are left out, interfaces without another address too.
    static QCoro::Task<Result<QList<NetworkAdapter>>> getNetworkAdapters();
    // The first adapter the host confirms as the way to the internet (and whose address
    // is not "0.0.0.0"). Fails with "No network adapter found for the Internet!" when
    // none qualifies, or "getInternetAdapter Error" when the listing or a check fails.
    static QCoro::Task<Result<NetworkAdapter>> getInternetAdapter();

    // Opens the statistics listener on 127.0.0.1, port stat_port of the settings (1090
    // unless set), and returns at once. Samples go to the callback. Fails with the
    // reason when the port cannot be bound (another program holds it): then no figures
    // will come. The app calls it once and the listener lives until the end; a second
    // call closes the first listener before opening the new one.
    static Result<Done> registerStatNotify(StatCallback callback);
    // The app's listener (nullptr before registerStatNotify).
    static StatListener *statListener();

    // The operating system's listing, as getNetworkAdapters gives it.
    static Result<QList<NetworkAdapter>> systemAdapters();
    // Replaces the listing used by getNetworkAdapters (an empty function restores the
    // system's). Only for tests that need adapters no machine has (none, "0.0.0.0").
    static void setAdapterSource(AdapterSource source);
};
