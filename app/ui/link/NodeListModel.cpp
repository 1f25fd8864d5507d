/*
 * Shows a shared list of node records to QML as one row each, with named roles, reading every
 * field from the record whenever data() is called. setList swaps the whole list with one model
 * reset. speedChanged announces a single row's latency. setCurrentNodeId announces only the rows
 * whose check mark appears or disappears. Because the records belong to the owner, a value the
 * owner writes into a record reaches the view only after the matching announcement.
 */
#include "ui/link/NodeListModel.h"

#include <QFile>

QUrl NodeListModel::pictureOf(const std::optional<QString> &icon)
{
    // A code from the service never leaves the pictures folder.
    if (icon && !icon->isEmpty() && !icon->contains(QLatin1Char('/'))
        && QFile::exists(QStringLiteral(":/Tarnfly/assets/images/%1.svg").arg(*icon)))
        return QUrl(QStringLiteral("qrc:/Tarnfly/assets/images/%1.svg").arg(*icon));
    return QUrl(QStringLiteral("qrc:/Tarnfly/assets/images/node.svg"));
}

NodeListModel::NodeListModel(QObject *parent) : QAbstractListModel(parent) {}

int NodeListModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent asks for children, and a flat list has none; no list means zero rows.
    return parent.isValid() || !list_ ? 0 : int(list_->size());
}

QVariant NodeListModel::data(const QModelIndex &index, int role) const
{
    // checkIndex rejects rows outside the current count, so the list_->at call below stays in
    // range.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) || !list_)
        return {};
    const NodeLink &node = *list_->at(index.row());
    switch (role) {
    case NodeIdRole:
        return node.nodeId.value_or(QString());
    case Qt::DisplayRole:
    case NodeNameRole:
        return node.nodeName.value_or(QString());
    case IconRole:
        return node.icon.value_or(QString());
    case NodeTypeRole:
        return node.nodeType.value_or(-1);
    case SpeedRole:
        return node.speed;
    case CurrentRole:
        return isCurrent(node);
    case PictureRole:
        return pictureOf(node.icon);
    default:
        return {};
    }
}

QHash<int, QByteArray> NodeListModel::roleNames() const
{
    return {{NodeIdRole, "nodeId"}, {NodeNameRole, "nodeName"}, {IconRole, "icon"},
            {NodeTypeRole, "nodeType"}, {SpeedRole, "speed"}, {CurrentRole, "current"},
            {PictureRole, "picture"}};
}

void NodeListModel::setList(std::shared_ptr<NodeList> list)
{
    if (list == list_)
        return;
    // The count is read before the reset so that countChanged fires only when the size differs: 10
    // rows replaced by another 10 reset the view but emit no countChanged.
    const int before = rowCount();
    beginResetModel();
    list_ = std::move(list);
    endResetModel();
    if (rowCount() != before)
        Q_EMIT countChanged();
}

void NodeListModel::speedChanged(int row)
{
    // A row outside the current list is ignored.
    if (row < 0 || row >= rowCount())
        return;
    const QModelIndex at = index(row);
    Q_EMIT dataChanged(at, at, {SpeedRole});
}

void NodeListModel::setCurrentNodeId(const std::optional<QString> &nodeId)
{
    if (nodeId == currentNodeId_)
        return;
    // The old identifier is kept so that the loop can find the rows losing the mark.
    const std::optional<QString> before = currentNodeId_;
    currentNodeId_ = nodeId;
    // Without a list only the identifier is stored; data() reads it once a list is set.
    if (!list_)
        return;
    // Only the rows that had the old identifier or have the new one change; several
    // rows may share one identifier, and each of them carries the mark.
    for (int row = 0; row < list_->size(); ++row) {
        const std::optional<QString> &id = list_->at(row)->nodeId;
        // Rows without an identifier never carry the mark; switching from "a" to "b" announces
        // every row with "a" and every row with "b".
        if (id && (id == before || id == nodeId)) {
            const QModelIndex at = index(row);
            Q_EMIT dataChanged(at, at, {CurrentRole});
        }
    }
}
