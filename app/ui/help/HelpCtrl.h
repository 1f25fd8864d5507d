#pragma once

#include "api/http/model/HelpItem.h"
#include "ui/load/LoadState.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QString>

#include <optional>

class AppCtrl;

// The help articles, one row each in the service's order. A title or detail the
// service left out reads as empty text.
class HelpListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_DISABLE_COPY_MOVE(HelpListModel)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { TitleRole = Qt::UserRole + 1, DetailRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(items_.size()); }
    void setItems(QList<HelpItem> items);

Q_SIGNALS:
    void countChanged();

private:
    QList<HelpItem> items_;
};

// Feeds the help page: the articles, loaded once per interface language and kept, so
// coming back to the page shows them without asking again. Follows the load status of
// every loading page: loading before the first query; empty for an empty list.
class HelpCtrl : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HelpCtrl)
    Q_PROPERTY(Load::State status READ status NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool hasValue READ hasValue NOTIFY changed)
    Q_PROPERTY(HelpListModel *items READ items CONSTANT)

public:
    // `app` gives the language in force and must outlive this controller; `language` is
    // the code the last query started under (empty: none has).
    explicit HelpCtrl(AppCtrl &app, QString language = {}, QObject *parent = nullptr);

    Load::State status() const { return load_.state(); }
    QString message() const { return load_.message(); }
    bool hasValue() const { return value_.has_value(); }
    const std::optional<QList<HelpItem>> &value() const { return value_; }
    HelpListModel *items() { return &items_; }
    QString language() const { return language_; }

    // Starts a query unless a list (empty counts) is held for the language in force and
    // `isReload` is false; returns at once. The last query asked wins: a list asked for
    // in the language just left that arrives later is dropped.
    Q_INVOKABLE void queryHelpList(bool isReload = false) { (void)queryHelpListTask(isReload); }
    QCoro::Task<void> queryHelpListTask(bool isReload = false);

Q_SIGNALS:
    // Value and status changed together: the page redraws once.
    void changed();

private:
    void setState(Load::State status, std::optional<QList<HelpItem>> value, QString message = {});

    AppCtrl &app_;
    QString language_;
    LoadRequest load_{Load::State::Loading};
    std::optional<QList<HelpItem>> value_;
    HelpListModel items_;
};

// QML reaches the one HelpCtrl of the registry, which the main window makes.
struct HelpCtrlForeign {
    Q_GADGET
    QML_FOREIGN(HelpCtrl)
    QML_NAMED_ELEMENT(HelpCtrl)
    QML_SINGLETON
public:
    static HelpCtrl *create(QQmlEngine *, QJSEngine *);
};
