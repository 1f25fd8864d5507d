#pragma once

#include "api/http/model/NodeLink.h"
#include "api/vpn/NetworkAdapter.h"
#include "api/vpn/Statdata.h"
#include "ui/link/LinkValues.h"
#include "ui/link/NodeListModel.h"
#include "ui/load/LoadState.h"

#include <tarnfly/LinkState.h>

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QVariant>

#include <memory>

class AppCtrl;
class UpdateCtrl;

// Drives the tunnel from the user interface: the link status, the current node and the
// routing mode, the node list with its latencies, the internet adapter and the recent
// traffic samples; the connect sequence and the close request.
//
// Nodes are shared records: the node the user picks from the list is the list's own
// record, so a latency sweep that is still running also updates the current node.
class LinkCtrl : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LinkCtrl)
    Q_PROPERTY(NodeLinkValue currentNode READ currentNodeValue NOTIFY currentNodeChanged)
    Q_PROPERTY(bool showNodeList READ showNodeList WRITE setShowNodeList NOTIFY showNodeListChanged)
    Q_PROPERTY(int mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(tarnfly::Link::State linkStatus READ linkStatus NOTIFY linkStatusChanged)
    Q_PROPERTY(NetworkAdapterValue internetAdapter READ internetAdapterValue NOTIFY internetAdapterChanged)
    // The traffic panel shows only the newest sample of statList.
    Q_PROPERTY(StatdataValue lastSample READ lastSample NOTIFY statListChanged)
    Q_PROPERTY(int sampleCount READ sampleCount NOTIFY statListChanged)
    // The rows of the node list state; a latency arriving changes one row, not the list.
    Q_PROPERTY(NodeListModel *nodeList READ nodeListModel CONSTANT)
    Q_PROPERTY(Load::State nodeListStatus READ nodeListStatus NOTIFY nodeListChanged)
    // True when the statistics listener could not be opened (another program holds the
    // port): the traffic panel says that no figures are coming, and statsError says why.
    Q_PROPERTY(bool statsUnavailable READ statsUnavailable NOTIFY statsErrorChanged)
    Q_PROPERTY(QString statsError READ statsError NOTIFY statsErrorChanged)

public:
    static constexpr int kSmartMode = 0;
    static constexpr int kGlobalMode = 1;
    static constexpr int kMaxSamples = 21;

    // Subscribes to the host's status events, asks for the current status, opens the
    // statistics listener; nothing is awaited. Both controllers must outlive this one.
    LinkCtrl(AppCtrl &app, UpdateCtrl &update, QObject *parent = nullptr);
    ~LinkCtrl() override;

    const NodeLink &currentNode() const { return *currentNode_; }
    NodeLinkValue currentNodeValue() const { return NodeLinkValue(*currentNode_); }
    // Picks the record at `index` of the held node list as the current node.
    Q_INVOKABLE bool chooseNode(int index);

    bool showNodeList() const { return showNodeList_; }
    void setShowNodeList(bool show);
    int mode() const { return mode_; }
    void setMode(int mode);
    tarnfly::Link::State linkStatus() const { return linkStatus_; }
    const NetworkAdapter &internetAdapter() const { return internetAdapter_; }
    NetworkAdapterValue internetAdapterValue() const { return NetworkAdapterValue(internetAdapter_); }
    const QList<Statdata> &statList() const { return statList_; }
    StatdataValue lastSample() const { return statList_.isEmpty() ? StatdataValue() : StatdataValue(statList_.last()); }
    int sampleCount() const { return int(statList_.size()); }
    QList<NodeLink> nodeList() const;
    bool hasNodeList() const { return nodeList_ != nullptr; }
    NodeListModel *nodeListModel() const { return nodeListModel_; }
    Load::State nodeListStatus() const { return nodeListLoad_.state(); }
    QString nodeListLanguage() const { return nodeListLanguage_; }
    bool statsUnavailable() const { return !statsError_.isEmpty(); }
    QString statsError() const { return statsError_; }

    // The connection button: closes when Opened, connects when Closed, else nothing.
    Q_INVOKABLE void touchVpn();
    Q_INVOKABLE void queryNodeList(bool isReload = false) { (void)queryNodeListTask(isReload); }
    Q_INVOKABLE void getDefaultNode() { (void)getDefaultNodeTask(); }

    QCoro::Task<void> queryNodeListTask(bool isReload = false);
    QCoro::Task<void> getDefaultNodeTask();

protected:
    // The steps behind the screen's actions; tests reach them through a subclass.
    void setCurrentNode(std::shared_ptr<NodeLink> node);
    QCoro::Task<void> _openVpn();
    QCoro::Task<void> _testSpeed();
    void _updateStatus(const QVariant &status);
    // A connect the host gave up on: asks it why and tells the user.
    QCoro::Task<void> explainFailedConnect();
    QCoro::Task<void> followStatSource();
    void onSample(const Statdata &sample);

Q_SIGNALS:
    void currentNodeChanged();
    void showNodeListChanged();
    void modeChanged();
    void linkStatusChanged();
    void internetAdapterChanged();
    void statListChanged();
    // The node list state has a new list or a new load status; a latency that arrives
    // is announced by the model's dataChanged for its row alone.
    void nodeListChanged();
    void statsErrorChanged();
    // A transient notification for the user; title and message are translation keys.
    void notify(const QString &title, const QString &message);

private:
    using NodeList = QList<std::shared_ptr<NodeLink>>;
    void setLinkStatus(tarnfly::Link::State status);
    void setStatsError(const QString &error);
    void setNodeListState(Load::State status, std::shared_ptr<NodeList> list);
    void publishNode(const std::shared_ptr<NodeLink> &node);

    AppCtrl &app_;
    UpdateCtrl &update_;
    std::shared_ptr<NodeLink> currentNode_ = std::make_shared<NodeLink>();
    bool showNodeList_ = false;
    int mode_ = kSmartMode;
    tarnfly::Link::State linkStatus_ = tarnfly::Link::State::Unknown;
    NetworkAdapter internetAdapter_;
    QList<Statdata> statList_;
    std::shared_ptr<NodeList> nodeList_;
    NodeListModel *nodeListModel_ = new NodeListModel(this);
    LoadRequest nodeListLoad_{Load::State::None};
    QString nodeListLanguage_;
    QString statsError_;
};

struct LinkCtrlForeign {
    Q_GADGET
    QML_FOREIGN(LinkCtrl)
    QML_NAMED_ELEMENT(LinkCtrl)
    QML_SINGLETON
public:
    static LinkCtrl *create(QQmlEngine *, QJSEngine *);
};
