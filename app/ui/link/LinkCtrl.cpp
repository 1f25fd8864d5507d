#include "ui/link/LinkCtrl.h"

#include "api/http/NodeHelper.h"
#include "api/vpn/SsrConfig.h"
#include "api/vpn/UdpPing.h"
#include "api/vpn/StatListener.h"
#include "api/vpn/VpnApi.h"
#include "desktop/AddressWatch.h"
#include "ui/link/Reconnect.h"
#include "ui/main/AppCtrl.h"
#include "ui/main/MainAppControllers.h"
#include "ui/welcome/UpdateCtrl.h"
#include "utils/Registry.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QJSEngine>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QPointer>
#include <QTimer>

Q_LOGGING_CATEGORY(lcLinkCtrl, "app.linkctrl")

namespace {

using State = tarnfly::Link::State;

// The connect sequence stops at the first thing that is missing or fails.
struct Failed {
    QString why;
};

// The message key the user reads for a reason the host gives for a failed connect.
QString failureMessage(const QString &reason)
{
    if (reason == QLatin1String("unreachable"))
        return QStringLiteral("Connect failed: the node cannot be reached");
    if (reason == QLatin1String("unsupported"))
        return QStringLiteral("Connect failed: this node's protocol or cipher is not supported yet");
    if (reason == QLatin1String("port_in_use"))
        return QStringLiteral("Connect failed: another program holds the local proxy port");
    if (reason == QLatin1String("bad_config"))
        return QStringLiteral("Connect failed: the tunnel configuration is invalid");
    if (reason == QLatin1String("routing_denied"))
        return QStringLiteral("Connect failed: routing the whole machine was not authorized");
    if (reason == QLatin1String("routing_failed"))
        return QStringLiteral("Connect failed: the whole machine could not be routed (is tarnfly-netd installed?)");
    if (reason == QLatin1String("rule_file"))
        return QStringLiteral("Connect failed: the rule file could not be fetched or verified");
    return QStringLiteral("Connect failed: the tunnel did not start");
}

} // namespace

LinkCtrl::LinkCtrl(AppCtrl &app, UpdateCtrl &update, QObject *parent)
    : QObject(parent), app_(app), update_(update)
{
    // The list's check marks follow the current node.
    connect(this, &LinkCtrl::currentNodeChanged, nodeListModel_,
            [this] { nodeListModel_->setCurrentNodeId(currentNode_->nodeId); });
    QPointer<LinkCtrl> self(this);
    VpnApi::registerStatusNotify([self](const QVariant &event) {
        if (self)
            self->_updateStatus(event);
    });
    [](QPointer<LinkCtrl> self) -> QCoro::Task<void> {
        const Result<QString> status = co_await VpnApi::status();
        if (!self)
            co_return;
        if (status.ok())
            self->_updateStatus(status.value());
        else
            qCCritical(lcLinkCtrl).noquote() << "status: " + status.error();
    }(self);
    const Result<VpnApi::Done> stats = VpnApi::registerStatNotify([self](const Statdata &sample) {
        if (self)
            self->onSample(sample);
    });
    if (!stats.ok())
        setStatsError(stats.error());

    // A link lost without the user asking comes back by itself (ui/link/Reconnect.h).
    reconnect_ = new Reconnect({[this] { return linkStatus_; },
                                [this] {
                                    if (linkStatus_ == State::Closed) {
                                        setLinkStatus(State::Opening);
                                        (void)_openVpn();
                                    }
                                },
                                [this] {
                                    if (linkStatus_ == State::Opened) {
                                        setLinkStatus(State::Closing);
                                        (void)VpnApi::close();
                                    }
                                }},
                               this);
    connect(reconnect_, &Reconnect::activeChanged, this, &LinkCtrl::reconnectingChanged);
    connect(reconnect_, &Reconnect::gaveUp, this, [this] {
        Q_EMIT notify(QStringLiteral("Tips"), QStringLiteral("Reconnect failed: the connection could not be restored"));
    });
    addresses_ = new AddressWatch(this);
    connect(addresses_, &AddressWatch::changed, this, &LinkCtrl::networkChanged);
}

bool LinkCtrl::reconnecting() const { return reconnect_->active(); }

int LinkCtrl::reconnectAttempt() const { return reconnect_->attempt(); }

int LinkCtrl::reconnectLimit() const { return Reconnect::kMaxAttempts; }

void LinkCtrl::setReconnectDelayScale(double scale) { reconnect_->setDelayScale(scale); }

namespace {

bool machineHasAddress(const QString &ip)
{
    const QHostAddress wanted(ip);
    if (wanted.isNull())
        return false;
    for (const QHostAddress &a : QNetworkInterface::allAddresses())
        if (a.isEqual(wanted, QHostAddress::TolerantConversion))
            return true;
    return false;
}

} // namespace

void LinkCtrl::networkChanged()
{
    // An open link whose address has left the machine is dead weight: it goes out
    // nowhere, and the screen would show an address the machine no longer has.
    if (linkStatus_ == State::Opened) {
        const QString ip = internetAdapter_.ip.value_or(QString());
        if (boundAddressLocal_ && !machineHasAddress(ip)) {
            qCInfo(lcLinkCtrl).noquote() << "the link's address " + ip + " has left the machine";
            reconnect_->networkChanged();
        }
        return;
    }
    reconnect_->networkChanged();
}

LinkCtrl::~LinkCtrl() = default;

void LinkCtrl::publishNode(const std::shared_ptr<NodeLink> &node)
{
    currentNode_ = node;
    // Every value the current node takes is the default node of the next start.
    app_.saveDefaultNode(*currentNode_);
    Q_EMIT currentNodeChanged();
}

void LinkCtrl::setCurrentNode(std::shared_ptr<NodeLink> node)
{
    publishNode(node ? std::move(node) : std::make_shared<NodeLink>());
}

bool LinkCtrl::chooseNode(int index)
{
    if (!nodeList_ || index < 0 || index >= nodeList_->size())
        return false;
    setCurrentNode(nodeList_->at(index));
    return true;
}

void LinkCtrl::setShowNodeList(bool show)
{
    if (show == showNodeList_)
        return;
    showNodeList_ = show;
    Q_EMIT showNodeListChanged();
}

void LinkCtrl::setMode(int mode)
{
    if (mode == mode_)
        return;
    mode_ = mode;
    Q_EMIT modeChanged();
}

QList<NodeLink> LinkCtrl::nodeList() const
{
    QList<NodeLink> out;
    if (nodeList_)
        for (const auto &n : *nodeList_)
            out << *n;
    return out;
}

void LinkCtrl::setStatsError(const QString &error)
{
    if (error == statsError_)
        return;
    statsError_ = error;
    Q_EMIT statsErrorChanged();
}

void LinkCtrl::setLinkStatus(State status)
{
    if (status == linkStatus_)
        return;
    const State before = std::exchange(linkStatus_, status);
    Q_EMIT linkStatusChanged();
    if (reconnect_)
        reconnect_->statusChanged(before, status);
}

void LinkCtrl::_updateStatus(const QVariant &status)
{
    if (status.metaType().id() != QMetaType::QString) {
        qCCritical(lcLinkCtrl) << "status event is not text:" << status;
        return;
    }
    const State state = tarnfly::Link::fromText(status.toString());
    // Only a start that failed goes from Opening straight back to Closed.
    const bool failedConnect = linkStatus_ == State::Opening && state == State::Closed;
    setLinkStatus(state);
    if (failedConnect)
        (void)explainFailedConnect();
    if (state == State::Opened) {
        setShowNodeList(false);
        (void)followStatSource();
    }
    if (state != State::Opened) {
        if (StatListener *listener = VpnApi::statListener())
            listener->setExpectedSender(std::nullopt);
    }
    if (state == State::Closed && !statList_.isEmpty()) {
        statList_.clear();
        Q_EMIT statListChanged();
    }
}

QCoro::Task<void> LinkCtrl::followStatSource()
{
    // Figures are taken only from the port the running tunnel sends them from, so that
    // another program on this machine cannot write numbers into the panel.
    QPointer<LinkCtrl> self(this);
    const Result<std::optional<quint16>> port = co_await VpnApi::statSource();
    if (!self || linkStatus_ != State::Opened)
        co_return;
    if (!port.ok()) {
        qCInfo(lcLinkCtrl).noquote() << "the host does not say where the figures come from: " + port.error();
        co_return;
    }
    if (StatListener *listener = VpnApi::statListener())
        listener->setExpectedSender(port.value());
}

QCoro::Task<void> LinkCtrl::explainFailedConnect()
{
    QPointer<LinkCtrl> self(this);
    const Result<QString> reason = co_await VpnApi::lastFailure();
    if (!self)
        co_return;
    if (!reason.ok())
        qCCritical(lcLinkCtrl).noquote() << "why the connect failed is unknown: " + reason.error();
    const QString key = failureMessage(reason.ok() ? reason.value() : QString());
    qCCritical(lcLinkCtrl).noquote() << "connect failed: " + key;
    Q_EMIT notify(QStringLiteral("Tips"), key);
}

void LinkCtrl::onSample(const Statdata &sample)
{
    while (statList_.size() >= kMaxSamples)
        statList_.removeFirst();
    statList_.append(sample);
    Q_EMIT statListChanged();
    qCDebug(lcLinkCtrl).noquote() << "stat value: " + QString::fromStdString(sample.toJson().dump());
}

void LinkCtrl::touchVpn()
{
    // The user's touch ends a reconnect first, whatever the state.
    if (reconnect_->userTouch())
        return;
    if (linkStatus_ == State::Opened) {
        setLinkStatus(State::Closing);
        (void)VpnApi::close();
    }
    if (linkStatus_ == State::Closed) {
        setLinkStatus(State::Opening);
        (void)_openVpn();
    }
}

QCoro::Task<void> LinkCtrl::_openVpn()
{
    QPointer<LinkCtrl> self(this);
    std::optional<Failed> failure;
    // What the user reads: the service not reached, unless a rule file is what failed.
    QString message = QStringLiteral("Maybe No Internet");
    // (Values are named before each co_await: g++ 12 mishandles temporaries there.)
    do {
        const QList<AclFileInfo> stale = co_await update_.checkAcls();
        for (const AclFileInfo &entry : stale) {
            if (!entry.fileName || !entry.url) {
                failure = Failed{QStringLiteral("rule file entry without file name or url")};
                break;
            }
            qCDebug(lcLinkCtrl).noquote() << "Update acl: " + *entry.fileName;
            const Result<bool> fetched = co_await update_.updateAcl(entry);
            if (!fetched.ok()) {
                failure = Failed{QStringLiteral("rule file %1: %2").arg(*entry.fileName, fetched.error())};
                message = failureMessage(QStringLiteral("rule_file"));
                break;
            }
        }
        if (failure || !self)
            break;

        const std::optional<QString> nodeId = currentNode_->nodeId;
        if (!nodeId) {
            failure = Failed{QStringLiteral("no node chosen")};
            break;
        }
        const Result<VpnConfig> vpn = co_await NodeHelper::requestVpnConfig(*nodeId);
        if (!self)
            break;
        if (!vpn.ok()) {
            failure = Failed{QStringLiteral("node parameters: ") + vpn.error()};
            break;
        }
        const VpnConfig &v = vpn.value();
        if (!v.password || !v.method || !v.obfs || !v.protocol || !v.hostname || !v.port) {
            failure = Failed{QStringLiteral("node parameters are incomplete")};
            break;
        }
        SsrConfig ssr;
        ssr.password = *v.password;
        ssr.method = *v.method;
        ssr.obfs = *v.obfs;
        ssr.protocol = *v.protocol;
        ClientSettings &client = *ssr.clientSettings;
        client.server = *v.hostname;
        client.serverPort = *v.port;
        const QString supportPath = app_.supportPath();
        client.aclFile = supportPath + QDir::separator()
            + (mode_ == kGlobalMode ? QStringLiteral("all.acl") : QStringLiteral("china-list.acl"));

        const Result<NetworkAdapter> adapter = co_await VpnApi::getInternetAdapter();
        if (!self)
            break;
        if (!adapter.ok()) {
            failure = Failed{adapter.error()};
            break;
        }
        const QString ip = adapter.value().ip.value_or(QString());
        qCDebug(lcLinkCtrl).noquote() << "internet ip:" + ip;
        internetAdapter_ = adapter.value();
        boundAddressLocal_ = machineHasAddress(ip);
        Q_EMIT internetAdapterChanged();
        client.bindIfaddress = ip;

        // Not awaited: the host's status events say how it went.
        (void)VpnApi::open(ssr.toJsonText());
    } while (false);

    if (failure && self) {
        qCCritical(lcLinkCtrl).noquote() << "connect failed: " + failure->why;
        // Straight to Closed: the samples stay, only the host's Closed clears them.
        setLinkStatus(State::Closed);
        Q_EMIT notify(QStringLiteral("Tips"), message);
    }
}

void LinkCtrl::setNodeListState(Load::State status, std::shared_ptr<NodeList> list)
{
    if (status == nodeListLoad_.state() && list == nodeList_)
        return;
    nodeListLoad_.set(status);
    nodeList_ = std::move(list);
    nodeListModel_->setList(nodeList_);
    Q_EMIT nodeListChanged();
}

QCoro::Task<void> LinkCtrl::queryNodeListTask(bool isReload)
{
    const QString language = app_.language();
    if (nodeList_ && !isReload && nodeListLanguage_ == language)
        co_return;
    nodeListLanguage_ = language;
    setNodeListState(Load::State::Loading, nullptr);

    QCoro::Task<Result<QList<NodeLink>>> request = NodeHelper::queryNodeList();
    const std::optional<Result<QList<NodeLink>>> nodes = co_await nodeListLoad_.latest(this, std::move(request));
    if (!nodes)
        co_return;
    if (!nodes->ok()) {
        qCDebug(lcLinkCtrl).noquote() << "node list: " + nodes->error();
        setNodeListState(Load::State::Error, nullptr);
        co_return;
    }
    auto list = std::make_shared<NodeList>();
    for (const NodeLink &n : nodes->value())
        list->append(std::make_shared<NodeLink>(n));
    if (list->isEmpty()) {
        setNodeListState(Load::State::Empty, list);
        co_return;
    }
    setNodeListState(Load::State::Success, list);
    (void)_testSpeed();
}

QCoro::Task<void> LinkCtrl::_testSpeed()
{
    const std::shared_ptr<NodeList> list = nodeList_;
    if (!list)
        co_return;
    QPointer<LinkCtrl> self(this);
    for (int row = 0; row < list->size(); ++row) {
        const std::shared_ptr<NodeLink> node = list->at(row);
        // Nothing to measure; the nodes after it still are.
        if (!node->hostname || node->hostname->isEmpty())
            continue;
        const QString host = *node->hostname;
        const int speed = co_await UdpPing::instance()->ping(host);
        // A reload replaced the list: the newer list has its own sweep.
        if (!self || self->nodeList_ != list)
            co_return;
        node->speed = speed;
        // The list is published again as it is: only this node's row redraws.
        setNodeListState(Load::State::Success, list);
        nodeListModel_->speedChanged(row);
        if (node == currentNode_)
            Q_EMIT currentNodeChanged();
    }
}

QCoro::Task<void> LinkCtrl::getDefaultNodeTask()
{
    setCurrentNode(std::make_shared<NodeLink>(app_.readDefaultNode()));
    QPointer<LinkCtrl> self(this);

    // The user may pick a node while the start node is still being asked for or
    // measured (a silent node takes seconds): the result is applied only while the
    // current node is still the record this run started from, or the user's choice
    // would be put back and saved as the default.
    if (!currentNode_->nodeId) {
        const std::shared_ptr<NodeLink> empty = currentNode_;
        const Result<NodeLink> fetched = co_await NodeHelper::getDefaultNode();
        if (!self || !fetched.ok() || !fetched.value().hostname) {
            if (!fetched.ok())
                qCDebug(lcLinkCtrl).noquote() << "default node: " + fetched.error();
            co_return;
        }
        auto node = std::make_shared<NodeLink>(fetched.value());
        const QString host = *node->hostname;
        node->speed = co_await UdpPing::instance()->ping(host);
        if (self && currentNode_ == empty)
            setCurrentNode(node);
        co_return;
    }

    // The stored node is shown at once and measured on the next turn of the loop.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self)
        co_return;
    const std::shared_ptr<NodeLink> node = currentNode_;
    if (!node->hostname)
        co_return;
    const QString host = *node->hostname;
    const int speed = co_await UdpPing::instance()->ping(host);
    if (!self)
        co_return;
    node->speed = speed;
    if (currentNode_ == node)
        setCurrentNode(node);
}

LinkCtrl *LinkCtrlForeign::create(QQmlEngine *, QJSEngine *)
{
    // The main window's controllers are made in one place, wired to the notification
    // there: the link page reads LinkCtrl before the main page's own start-up asks for
    // it, and a controller made here on its own would lose its notifications.
    LinkCtrl *ctrl = MainAppControllers::ensureLink();
    if (!ctrl) {
        qCCritical(lcLinkCtrl) << "LinkCtrl asked for before start-up registered AppCtrl and UpdateCtrl";
        return nullptr;
    }
    QJSEngine::setObjectOwnership(ctrl, QJSEngine::CppOwnership);
    return ctrl;
}
