/*
 * Connects the app's method and event channels to the tunnel manager, the settings object and a
 * set of injectable host services. A method call is routed by name in handle. Status changes from
 * the manager become event texts. When open names a usable node, the "opened" event is held back
 * until a TCP reach of that node succeeds. The fields trial_, opens_ and refusal_ are shared by
 * open, the status observer and the reach callback. A stale or failed reach never announces the
 * link open, and the reach's failure text is what last_failure reports first.
 */
#include "HostChannels.h"

#include "tarnfly/Settings.h"

#include <tarnfly/LinkState.h>

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLoggingCategory>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>

Q_LOGGING_CATEGORY(lcHost, "app.host")

namespace tarnfly::host {

using namespace tarnfly::channel;

const QString HostChannels::kMethodChannel = QStringLiteral("speed.tarnfly.io/vpn");
const QString HostChannels::kEventChannel = QStringLiteral("speed.tarnfly.io/vpnstatus");

// Builds the real desktop services; the node is tried by a plain TCP connect bounded by
// kReachBoundMs.
HostChannels::Services HostChannels::systemServices()
{
    Services s;
    s.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    s.quit = [] { QCoreApplication::quit(); };
    s.network = makeSystemNetworkFacts();
    s.reachNode = [](const QString &host, quint16 port, std::function<void(const QString &)> done) {
        reachByTcp(host, port, kReachBoundMs, std::move(done));
    };
    return s;
}

void HostChannels::reachByTcp(const QString &host, quint16 port, int boundMs, std::function<void(const QString &)> done)
{
    // The socket has no parent and is freed only through deleteLater in settle, which also cuts
    // the connect short.
    auto *socket = new QTcpSocket;
    // The three handlers share one callback slot; settle empties it before calling, so whichever
    // of them comes second or third finds it empty and returns.
    auto finish = std::make_shared<std::function<void(const QString &)>>(std::move(done));
    // Called once: the first of connected, error and the bound wins; the socket goes after.
    const auto settle = [socket, finish](const QString &why) {
        if (!*finish)
            return;
        const auto call = std::move(*finish);
        *finish = nullptr;
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
        call(why);
    };
    QObject::connect(socket, &QTcpSocket::connected, socket, [settle] { settle(QString()); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [socket, settle](QAbstractSocket::SocketError) {
        settle(socket->errorString());
    });
    // The socket is the timer's context, so a socket already settled and deleted also drops the
    // pending bound; 2500 ms gives "no answer within 2.5 s".
    QTimer::singleShot(boundMs, socket, [settle, boundMs] {
        settle(QStringLiteral("no answer within %1 s").arg(boundMs / 1000.0));
    });
    socket->connectToHost(host, port);
}

HostChannels::HostChannels(BinaryMessenger *messenger, base::VPNManager *manager, base::GlobalConfig *config,
                           Services services, QObject *parent)
    : QObject(parent),
      messenger_(messenger),
      methods_(messenger, kMethodChannel),
      events_(messenger, kEventChannel),
      manager_(manager),
      config_(config),
      services_(std::move(services))
{
    // The stream handler keeps the sink while the app listens and drops it on cancel; without a
    // sink, status changes are not sent anywhere.
    methods_.setMethodCallHandler(
        [this](const MethodCall &call, const MethodReply &reply) { handle(call, reply); });
    events_.setStreamHandler(
        [this](const QVariant &, const EventSink &sink) {
            sink_ = sink;
            return QString();
        },
        [this](const QVariant &) { sink_.reset(); });
    manager_->addStatusObserver(this, [this](const base::platform::Notification &) { onStatusNotification(); });
}

HostChannels::~HostChannels()
{
    // The observer is removed first, so no status notification runs on an object that is being
    // torn down.
    manager_->removeStatusObserver(this);
    methods_.setMethodCallHandler({});
    MethodChannel(messenger_, kEventChannel).setMethodCallHandler({});
}

std::optional<QString> HostChannels::statusText(quint64 status)
{
    using State = tarnfly::Link::State;
    // The manager's numbers 0 to 3 map to link states; any other number yields nothing, so no
    // event is sent and "status" answers closed.
    switch (status) {
    case 0: return tarnfly::Link::toText(State::Closed);
    case 1: return tarnfly::Link::toText(State::Opening);
    case 2: return tarnfly::Link::toText(State::Opened);
    case 3: return tarnfly::Link::toText(State::Closing);
    default: return std::nullopt;
    }
}

QString HostChannels::failureReason(const QString &detail)
{
    if (detail.isEmpty())
        return {};
    const auto has = [&detail](const char *words) { return detail.contains(QLatin1String(words)); };
    // Whole-machine routing: the administrator's approval refused, or the helper missing
    // or unable to route.
    if (has("whole-machine") && (has("not allowed") || has("authentication")))
        return QStringLiteral("routing_denied");
    if (has("whole-machine"))
        return QStringLiteral("routing_failed");
    if (detail.startsWith(QLatin1String("node ")) && has("cannot be reached"))
        return QStringLiteral("unreachable");
    if (has("is not supported") || has("is not available from this system"))
        return QStringLiteral("unsupported");
    if (has("cannot listen on") && has("in use"))
        return QStringLiteral("port_in_use");
    if (detail.startsWith(QLatin1String("rule file")))
        return QStringLiteral("rule_file");
    if (has("did not report ready"))
        return QStringLiteral("timeout");
    if (has("tunnel program"))
        return QStringLiteral("no_tunnel");
    // The refusals raised in open land here or above: a missing "config" text contains
    // "configuration" and gives bad_config, and "rule file: ..." gives rule_file.
    if (has("ssr.json") || has("configuration") || has("bind_ifaddress") || has("cannot listen on"))
        return QStringLiteral("bad_config");
    return QStringLiteral("ended");
}

void HostChannels::onStatusNotification()
{
    const quint64 status = manager_->vpnStatus();
    qCDebug(lcHost) << "vpn status" << status;
    // With a node under trial, only "down" is passed on unconditionally. A failed trial hides
    // every status until the tunnel is down. Status 1 and 3 still fall through as events.
    if (trial_) {
        if (status == 0) {
            trial_.reset(); // down: what there was to try is over either way
        } else if (trial_->failed) {
            return; // taken down because the node did not answer: "closed" comes next
        } else if (status == 2) {
            // Up, but announced open only once its node has answered.
            if (!trial_->started) {
                // The started flag keeps repeated "up" notifications from launching a second reach
                // for the same open.
                trial_->started = true;
                qCInfo(lcHost).noquote() << "trying the node" << trial_->host << trial_->port;
                QPointer<HostChannels> self(this);
                // The open counter goes with the callback so a result from an earlier open is
                // ignored, and QPointer drops it if this object is gone.
                const quint64 open = opens_;
                services_.reachNode(trial_->host, trial_->port, [self, open](const QString &why) {
                    if (self)
                        self->onNodeTried(open, why);
                });
            }
            return;
        }
    }
    const auto text = statusText(status);
    if (text && sink_)
        sink_->success(*text);
}

void HostChannels::onNodeTried(quint64 open, const QString &why)
{
    if (open != opens_ || !trial_ || trial_->failed)
        return;
    // Success ends the trial; running the observer again reads the current status and now
    // announces it, normally as opened.
    if (why.isEmpty()) {
        trial_.reset();
        onStatusNotification();
        return;
    }
    // Kept so last_failure reports this text before the manager's; failureReason maps it to
    // unreachable.
    refusal_ = QStringLiteral("node %1:%2 cannot be reached: %3").arg(trial_->host).arg(trial_->port).arg(why);
    qCCritical(lcHost).noquote() << refusal_;
    // Marked before stopping so the statuses the stop causes are hidden until status 0 clears the
    // trial.
    trial_->failed = true;
    manager_->stop();
}

void HostChannels::handle(const MethodCall &call, const MethodReply &reply)
{
    const QString &m = call.method;
    if (m == QLatin1String("open")) {
        open(call, reply);
    } else if (m == QLatin1String("close")) {
        // The user's disconnect after the tunnel died with the kill switch on: the block it
        // left goes now (a running tunnel takes routing down itself as it stops).
        if (config_->killSwitch() && manager_->vpnStatus() == 0) {
            QString program = tarnfly::Settings::current().tunnelProgram;
            if (program.isEmpty())
                program = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tarnfly-tunnel"));
            // The tunnel program is started detached, from Settings or else next to the
            // application, to lift the block; close then stops the manager and answers closing in
            // every case.
            QProcess::startDetached(program, {QStringLiteral("--release-routing")});
        }
        manager_->stop();
        reply.success(tarnfly::Link::toText(tarnfly::Link::State::Closing));
    } else if (m == QLatin1String("status")) {
        // While the node is tried the link is still opening, as the events said.
        const quint64 status = trial_ && manager_->vpnStatus() != 0 ? 1 : manager_->vpnStatus();
        reply.success(statusText(status).value_or(tarnfly::Link::toText(tarnfly::Link::State::Closed)));
    } else if (m == QLatin1String("last_failure")) {
        const QString detail = !refusal_.isEmpty() ? refusal_ : manager_->lastFailure();
        reply.success(QVariantMap{{QStringLiteral("reason"), failureReason(detail)}, {QStringLiteral("detail"), detail}});
    } else if (m == QLatin1String("stat_source")) {
        QVariantMap answer;
        // With no statistics port the answer is an empty map.
        if (const std::optional<quint16> port = manager_->statSourcePort())
            answer.insert(QStringLiteral("port"), int(*port));
        reply.success(answer);
    } else if (m == QLatin1String("exit_app")) {
        reply.success();
        // Quit after the answer has been handed to the event loop.
        QMetaObject::invokeMethod(
            this, [this] { if (services_.quit) services_.quit(); }, Qt::QueuedConnection);
    } else if (m == QLatin1String("open_url")) {
        const auto text = call.argument(QStringLiteral("url"));
        const QUrl url(text.value_or(QString()), QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        // Only web pages: an address from the app must never launch another kind of handler.
        const bool web = url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
                         && !url.host().isEmpty();
        // False when the address is not a web page or no opener service is set, as well as when
        // the opener fails.
        reply.success(web && services_.openUrl && services_.openUrl(url));
    } else if (m == QLatin1String("check_is_internet")) {
        const auto ip = call.argument(QStringLiteral("ip"));
        if (!ip) {
            reply.error(QStringLiteral("bad_argument"), QStringLiteral("\"ip\" must be a text"));
            return;
        }
        // Without network facts the answer is false rather than an error.
        reply.success(services_.network && services_.network->isInternetAddress(*ip));
    } else {
        // Unknown method names are answered as not implemented.
        reply.notImplemented();
    }
}

void HostChannels::open(const MethodCall &call, const MethodReply &reply)
{
    // Each open starts clean, and bumping opens_ makes any reach still running for an earlier open
    // report into nothing.
    refusal_.clear();
    trial_.reset();
    ++opens_;
    // The reply is held by reference; refuse is only called inside this method, while it is still
    // alive.
    auto refuse = [this, &reply](const QString &why) {
        qCCritical(lcHost).noquote() << "open refused:" << why;
        refusal_ = why;
        reply.error(QStringLiteral("open_failed"), why);
        // The app has set "opening" and waits for an event: tell it where the link stands.
        manager_->setVpnStatus(manager_->vpnStatus());
    };
    const auto config = call.argument(QStringLiteral("config"));
    if (!config) {
        refuse(QStringLiteral("the configuration (\"config\") must be a text"));
        return;
    }
    // The rule file the app chose is named inside the configuration.
    QString aclFile;
    const QByteArray bytes = config->toUtf8();
    // Exceptions are off, so text that is not JSON comes back discarded, which is not an object
    // and is refused below.
    const auto doc = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (!doc.is_object()) {
        refuse(QStringLiteral("the configuration is not a JSON object"));
        return;
    }
    NodeTrial node;
    if (doc.is_object() && doc.contains("client_settings") && doc["client_settings"].is_object()) {
        const auto &cs = doc["client_settings"];
        if (cs.contains("acl_file") && cs["acl_file"].is_string())
            aclFile = QString::fromStdString(cs["acl_file"].get<std::string>());
        if (cs.contains("server") && cs["server"].is_string())
            node.host = QString::fromStdString(cs["server"].get<std::string>());
        // The port is taken only as an unsigned number from 1 to 65535; 0 or 70000 leaves port 0,
        // and then no trial is made.
        if (cs.contains("server_port") && cs["server_port"].is_number_unsigned() && cs["server_port"].get<quint64>() >= 1
            && cs["server_port"].get<quint64>() <= 65535)
            node.port = quint16(cs["server_port"].get<quint64>());
    }

    // The user's system-proxy setting; a caller that does not send it leaves the desktop alone.
    const QVariant systemProxy = call.arguments.toMap().value(QStringLiteral("system_proxy"));
    // "Whole machine" replaces the desktop's proxy: every program goes through the tunnel.
    const auto flag = [&](const char *name) {
        // Only a real boolean true counts; a missing value or the text "true" reads as false.
        const QVariant v = call.arguments.toMap().value(QLatin1String(name));
        return v.typeId() == QMetaType::Bool && v.toBool();
    };
    config_->setWholeMachine(flag("whole_machine"), flag("kill_switch"));
    // The desktop proxy is only set when whole-machine routing is off and the app sent a boolean
    // true.
    config_->setSystemProxy(!config_->wholeMachine() && systemProxy.typeId() == QMetaType::Bool && systemProxy.toBool());
    config_->setProxyConfig(*config);
    if (!config_->updateACL(QUrl::fromLocalFile(aclFile))) {
        refuse(QStringLiteral("rule file: missing or cannot be copied"));
        return;
    }
    if (!config_->GenerateConfig()) {
        refuse(QStringLiteral("ssr.json: the configuration file cannot be written"));
        return;
    }
    // A configuration without a usable node is the tunnel's to refuse, in its words.
    if (services_.reachNode && !node.host.isEmpty() && node.port != 0)
        trial_ = node;
    // The trial is recorded before start so the first "up" notification already finds it.
    manager_->start();
    // "starting" only confirms the request; success or failure reaches the app as events and
    // through last_failure.
    reply.success(QStringLiteral("starting"));
}

} // namespace tarnfly::host
