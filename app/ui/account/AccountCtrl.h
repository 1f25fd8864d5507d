#pragma once

#include "api/http/model/AccountInfo.h"
#include "ui/load/LoadState.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QString>

#include <optional>

// The account as the account page shows it: texts ready for the rows. A field the
// service left out reads as empty text; `hasUserType` tells a missing "user_type" from
// a guest's 0, so the page can leave that row empty too.
struct AccountInfoView {
    Q_GADGET
    QML_VALUE_TYPE(accountInfo)
    Q_PROPERTY(QString email MEMBER email FINAL)
    Q_PROPERTY(int userType MEMBER userType FINAL)
    Q_PROPERTY(bool hasUserType MEMBER hasUserType FINAL)

public:
    QString email;
    int userType = 0;
    bool hasUserType = false;

    bool operator==(const AccountInfoView &) const = default;
};

// The purchased plans, one row each, in the service's order. Every role is the text
// the row shows: traffic as formatBytes with two decimals, the status code as a decimal
// number, a missing field as empty text. A missing "order_lock" alone reads "null":
// the status is a code, and an empty cell would pass for a status the service gave.
class OrderListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_DISABLE_COPY_MOVE(OrderListModel)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        GoodsCateRole = Qt::UserRole + 1,
        GoodsNameRole,
        UsedFlowRole,
        UsableFlowRole,
        ExpiredAtRole,
        OrderLockRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(orders_.size()); }
    void setOrders(QList<Order> orders);

Q_SIGNALS:
    void countChanged();

private:
    QList<Order> orders_;
};

// Feeds the account page: the account of the current session with its plans, asked of
// the service every time the page comes on screen. Follows the load status of every
// loading page: loading before the first query, none + loading while one runs, then
// success with the account or error with "error".
class AccountCtrl : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AccountCtrl)
    Q_PROPERTY(Load::State status READ status NOTIFY changed)
    // The failure text of the error status; the page shows the view's default text.
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool hasValue READ hasValue NOTIFY changed)
    Q_PROPERTY(AccountInfoView account READ account NOTIFY changed)
    Q_PROPERTY(OrderListModel *orders READ orders CONSTANT)

public:
    explicit AccountCtrl(QObject *parent = nullptr);

    Load::State status() const { return load_.state(); }
    QString message() const { return load_.message(); }
    bool hasValue() const { return value_.has_value(); }
    const std::optional<AccountInfo> &value() const { return value_; }
    AccountInfoView account() const;
    OrderListModel *orders() { return &orders_; }

    // Starts a query and returns at once. The last query asked wins: an answer to an
    // earlier one (a previous session's account, say) that arrives later is dropped.
    Q_INVOKABLE void queryInfo() { (void)queryInfoTask(); }
    QCoro::Task<void> queryInfoTask();

Q_SIGNALS:
    // Value and status changed together: the page redraws once.
    void changed();

private:
    void setState(Load::State status, std::optional<AccountInfo> value, QString message = {});

    LoadRequest load_{Load::State::Loading};
    std::optional<AccountInfo> value_;
    OrderListModel orders_;
};

// QML reaches the one AccountCtrl of the registry, which the main window makes.
struct AccountCtrlForeign {
    Q_GADGET
    QML_FOREIGN(AccountCtrl)
    QML_NAMED_ELEMENT(AccountCtrl)
    QML_SINGLETON
public:
    static AccountCtrl *create(QQmlEngine *, QJSEngine *);
};
