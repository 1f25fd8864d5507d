#pragma once

#include "api/http/model/NodeLink.h"

#include <QAbstractListModel>
#include <QList>
#include <QQmlEngine>
#include <QUrl>

#include <memory>
#include <optional>

// The node list as the node list page shows it: one row per node, in the service's
// order. The rows are the link controller's own node records, so a latency written into
// a record is what the row shows once the controller announces that row.
//
// A new list resets the model once; a node's latency announces that one row; a new
// current node announces only the rows whose check mark comes or goes. A long list is
// never rebuilt while its latencies fill in.
class NodeListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the link controller owns the node list")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Role {
        NodeIdRole = Qt::UserRole + 1,
        NodeNameRole, // "" without a name
        IconRole,     // "" without an icon
        NodeTypeRole, // -1 without a type
        SpeedRole,
        CurrentRole, // the node is the current node (same nodeId)
        PictureRole, // the node's picture, or the neutral one when the app has none for it
    };
    Q_ENUM(Role)

    using NodeList = QList<std::shared_ptr<NodeLink>>;

    // "qrc:/Tarnfly/assets/images/<icon>.svg" when the app carries that picture, else the
    // neutral node.svg (no icon, or a code the app does not know).
    static QUrl pictureOf(const std::optional<QString> &icon);

    explicit NodeListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Shows `list` (none: no rows). The same list again changes nothing.
    void setList(std::shared_ptr<NodeList> list);
    const std::shared_ptr<NodeList> &list() const { return list_; }
    // The node at `row` changed its latency.
    void speedChanged(int row);
    // The check mark follows this identifier; absent marks no row.
    void setCurrentNodeId(const std::optional<QString> &nodeId);

Q_SIGNALS:
    void countChanged();

private:
    bool isCurrent(const NodeLink &node) const { return currentNodeId_ && node.nodeId == currentNodeId_; }

    std::shared_ptr<NodeList> list_;
    std::optional<QString> currentNodeId_;
};
