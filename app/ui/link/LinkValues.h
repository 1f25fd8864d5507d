#pragma once

#include "api/http/model/NodeLink.h"
#include "api/vpn/NetworkAdapter.h"
#include "api/vpn/Statdata.h"

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QStringList>

// Read-only views of LinkCtrl's records for the link page. Typed, so qmllint checks every
// field a screen reads; an absent text field reads "" (the page shows empty text there).

class NodeLinkValue {
    Q_GADGET
    QML_VALUE_TYPE(nodeLinkValue)
    // False while no node is chosen (the record has no node id).
    Q_PROPERTY(bool chosen READ chosen CONSTANT)
    Q_PROPERTY(QString nodeId READ nodeId CONSTANT)
    Q_PROPERTY(QString nodeName READ nodeName CONSTANT)
    Q_PROPERTY(QString hostname READ hostname CONSTANT)
    Q_PROPERTY(QString icon READ icon CONSTANT)
    Q_PROPERTY(bool isVip READ isVip CONSTANT)
    Q_PROPERTY(int speed READ speed CONSTANT)
    // The node's picture; the neutral node picture for a node without a known icon.
    Q_PROPERTY(QString picture READ picture CONSTANT)

public:
    NodeLinkValue() = default;
    explicit NodeLinkValue(NodeLink node) : node_(std::move(node)) {}

    bool chosen() const { return node_.nodeId.has_value(); }
    QString nodeId() const { return node_.nodeId.value_or(QString()); }
    QString nodeName() const { return node_.nodeName.value_or(QString()); }
    QString hostname() const { return node_.hostname.value_or(QString()); }
    QString icon() const { return node_.icon.value_or(QString()); }
    bool isVip() const { return node_.isVip(); }
    int speed() const { return node_.speed; }
    QString picture() const { return pictureFor(node_.icon); }

    // "qrc:/Tarnfly/assets/images/<icon>.svg" when the app has that picture, else the
    // neutral "node.svg": the icon code comes from the service and names no path.
    static QString pictureFor(const std::optional<QString> &icon);

    bool operator==(const NodeLinkValue &) const = default;

private:
    NodeLink node_;
};

class NetworkAdapterValue {
    Q_GADGET
    QML_VALUE_TYPE(networkAdapterValue)
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString ip READ ip CONSTANT)

public:
    NetworkAdapterValue() = default;
    explicit NetworkAdapterValue(NetworkAdapter adapter) : adapter_(std::move(adapter)) {}
    QString name() const { return adapter_.name.value_or(QString()); }
    QString ip() const { return adapter_.ip.value_or(QString()); }
    bool operator==(const NetworkAdapterValue &) const = default;

private:
    NetworkAdapter adapter_;
};

// One traffic sample; `present` is false for the record of zeros the panel shows before
// the first sample.
class StatdataValue {
    Q_GADGET
    QML_VALUE_TYPE(statdataValue)
    Q_PROPERTY(bool present READ present CONSTANT)
    Q_PROPERTY(qint64 beginTime READ beginTime CONSTANT)
    Q_PROPERTY(qint64 tSentData READ tSentData CONSTANT)
    Q_PROPERTY(qint64 tRecvData READ tRecvData CONSTANT)
    Q_PROPERTY(qint64 tx READ tx CONSTANT)
    Q_PROPERTY(qint64 rx READ rx CONSTANT)

public:
    StatdataValue() = default;
    explicit StatdataValue(const Statdata &sample) : sample_(sample), present_(true) {}
    bool present() const { return present_; }
    qint64 beginTime() const { return sample_.beginTime; }
    qint64 tSentData() const { return sample_.tSentData; }
    qint64 tRecvData() const { return sample_.tRecvData; }
    qint64 tx() const { return sample_.tx; }
    qint64 rx() const { return sample_.rx; }
    const Statdata &sample() const { return sample_; }
    bool operator==(const StatdataValue &) const = default;

private:
    Statdata sample_;
    bool present_ = false;
};

// The texts of the traffic panel, kept here so that a table test reaches the formula and
// the labels without a window.
class TrafficText {
public:
    // "HH:MM:SS", every part at least two digits (hours may run to more). A negative span
    // (a tunnel whose start lies ahead of this clock) reads 00:00:00.
    static QString elapsed(qint64 elapsedMs);
    // The connection time of the panel: now minus the sample's start; 0 without a sample.
    static QString connectionTime(const StatdataValue &last, qint64 nowMs);
    // The translated label text followed by ":".
    static QString label(const QString &key);
    // "Global Mode" for mode 1, "Smart Mode" for any other value, translated.
    static QString modeName(int mode);
    // The node's name followed directly by "G" (mode 1) or "S".
    static QString remoteServer(const QString &nodeName, int mode);
    // Received, Sent, Received/sec, Sent/sec of the sample, one decimal each.
    static QStringList figures(const StatdataValue &last);
};

// QML's door to TrafficText. Bindings that call it follow the language through the
// engine's uiLanguage, as the other converters do.
class TrafficTextQml : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(TrafficText)
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE QString connectionTime(const StatdataValue &last, qint64 nowMs) const
    {
        return TrafficText::connectionTime(last, nowMs);
    }
    Q_INVOKABLE QString label(const QString &key) const;
    Q_INVOKABLE QString modeName(int mode) const;
    Q_INVOKABLE QString remoteServer(const QString &nodeName, int mode) const
    {
        return TrafficText::remoteServer(nodeName, mode);
    }
    Q_INVOKABLE QStringList figures(const StatdataValue &last) const { return TrafficText::figures(last); }
    // The clock the panel reads; a function so that bindings take it afresh.
    Q_INVOKABLE qint64 nowMs() const;

private:
    void followLanguage() const;
};
