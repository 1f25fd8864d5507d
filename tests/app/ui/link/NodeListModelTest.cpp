// What the node list model announces: a new list resets it once, a latency changes one
// row, a new current node changes only the rows whose check mark comes or goes. Qt's
// model tester watches every step for broken model contracts.

#include "ui/link/NodeListModel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

std::shared_ptr<NodeListModel::NodeList> nodes(std::initializer_list<const char *> ids)
{
    auto list = std::make_shared<NodeListModel::NodeList>();
    for (const char *id : ids) {
        auto node = std::make_shared<NodeLink>();
        if (id)
            node->nodeId = QString::fromUtf8(id);
        list->append(node);
    }
    return list;
}

QList<int> rows(const QSignalSpy &spy)
{
    QList<int> out;
    for (const QList<QVariant> &args : spy) {
        const auto from = args.at(0).value<QModelIndex>();
        const auto to = args.at(1).value<QModelIndex>();
        EXPECT_EQ(from.row(), to.row()) << "one row at a time";
        out << from.row();
    }
    return out;
}

class NodeListModelTest : public ::testing::Test {
protected:
    NodeListModel model;
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QSignalSpy resets{&model, &QAbstractItemModel::modelReset};
    QSignalSpy changes{&model, &QAbstractItemModel::dataChanged};
};

} // namespace

TEST_F(NodeListModelTest, LatencyAnnouncesOneRowAndNoReset)
{
    auto list = nodes({"a", "b", "c"});
    model.setList(list);
    EXPECT_EQ(resets.size(), 1);
    model.setList(list);
    EXPECT_EQ(resets.size(), 1) << "the same list again is no new list";

    (*list)[1]->speed = 120;
    model.speedChanged(1);
    EXPECT_EQ(rows(changes), QList<int>{1});
    EXPECT_EQ(changes.at(0).at(2).value<QList<int>>(), QList<int>{NodeListModel::SpeedRole});
    EXPECT_EQ(model.data(model.index(1), NodeListModel::SpeedRole).toInt(), 120);
    EXPECT_EQ(resets.size(), 1);

    model.speedChanged(3); // past the end: nothing to announce
    model.speedChanged(-1);
    EXPECT_EQ(changes.size(), 1);

    model.setList(nullptr);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(resets.size(), 2);
}

// The check mark moves: the rows that lose it and the rows that gain it, nothing else;
// a node without an id never matches "no node chosen".
TEST_F(NodeListModelTest, CurrentNodeAnnouncesOnlyRowsWhoseMarkChanges)
{
    const auto marked = [&] {
        QList<int> out;
        for (int r = 0; r < model.rowCount(); ++r)
            if (model.data(model.index(r), NodeListModel::CurrentRole).toBool())
                out << r;
        return out;
    };
    struct Step {
        std::optional<QString> current;
        QList<int> announced;
        QList<int> marked;
    };
    model.setList(nodes({"a", "b", "a", nullptr, "c"}));
    const Step steps[] = {
        {QStringLiteral("a"), {0, 2}, {0, 2}},
        {QStringLiteral("c"), {0, 2, 4}, {4}},
        {QStringLiteral("c"), {}, {4}},
        {QStringLiteral("zzz"), {4}, {}},
        {std::nullopt, {}, {}},
        {QStringLiteral("b"), {1}, {1}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.current.value_or(QStringLiteral("<none>")).toStdString());
        changes.clear();
        model.setCurrentNodeId(s.current);
        EXPECT_EQ(rows(changes), s.announced);
        for (const QList<QVariant> &args : changes)
            EXPECT_EQ(args.at(2).value<QList<int>>(), QList<int>{NodeListModel::CurrentRole});
        EXPECT_EQ(marked(), s.marked);
    }
    EXPECT_EQ(resets.size(), 1);

    // A new list starts with the mark where the current id is.
    model.setList(nodes({"b", "x", "b"}));
    EXPECT_EQ(marked(), (QList<int>{0, 2}));
}

TEST_F(NodeListModelTest, RolesForRowsWithMissingFields)
{
    auto list = nodes({nullptr});
    model.setList(list);
    const QModelIndex row = model.index(0);
    EXPECT_EQ(model.data(row, NodeListModel::NodeNameRole).toString(), "");
    EXPECT_EQ(model.data(row, NodeListModel::IconRole).toString(), "");
    EXPECT_EQ(model.data(row, NodeListModel::NodeTypeRole).toInt(), -1) << "no type";
    EXPECT_EQ(model.data(row, NodeListModel::SpeedRole).toInt(), 0);
    EXPECT_FALSE(model.data(row, NodeListModel::CurrentRole).toBool());
}

TEST(NodeListModelPicture, KnownCodesOnlyElseTheNeutralPicture)
{
    struct Case {
        std::optional<QString> icon;
        const char *picture;
    };
    const Case cases[] = {
        {QStringLiteral("jp"), "qrc:/Tarnfly/assets/images/jp.svg"},
        {QStringLiteral("kr"), "qrc:/Tarnfly/assets/images/node.svg"}, // not carried
        {QStringLiteral(""), "qrc:/Tarnfly/assets/images/node.svg"},
        {std::nullopt, "qrc:/Tarnfly/assets/images/node.svg"},
        {QStringLiteral("../images/jp"), "qrc:/Tarnfly/assets/images/node.svg"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NodeListModel::pictureOf(c.icon).toString(), c.picture) << c.icon.value_or("<none>").toStdString();
}
