#include "ui/account/AccountCtrl.h"

#include "api/http/AccountHelper.h"
#include "utils/ConvertUtils.h"
#include "utils/Registry.h"

#include <QJSEngine>

#include <climits>

namespace {

// The page shows every plan with two decimals.
constexpr int kFlowDecimals = 2;

QString flowText(const std::optional<qint64> &bytes)
{
    return bytes ? ConvertUtils::formatBytes(*bytes, kFlowDecimals) : QString();
}

} // namespace

int OrderListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant OrderListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Order &o = orders_.at(index.row());
    switch (role) {
    case GoodsCateRole:
        return o.goodsCate.value_or(QString());
    case GoodsNameRole:
        return o.goodsName.value_or(QString());
    case UsedFlowRole:
        return flowText(o.usedFlow);
    case UsableFlowRole:
        return flowText(o.usableFlow);
    case ExpiredAtRole:
        return o.expiredAt.value_or(QString());
    case OrderLockRole:
        return o.orderLock ? QString::number(*o.orderLock) : QStringLiteral("null");
    default:
        return {};
    }
}

QHash<int, QByteArray> OrderListModel::roleNames() const
{
    return {
        {GoodsCateRole, "goodsCate"},   {GoodsNameRole, "goodsName"}, {UsedFlowRole, "usedFlow"},
        {UsableFlowRole, "usableFlow"}, {ExpiredAtRole, "expiredAt"}, {OrderLockRole, "orderLock"},
    };
}

void OrderListModel::setOrders(QList<Order> orders)
{
    const int before = count();
    beginResetModel();
    orders_ = std::move(orders);
    endResetModel();
    if (count() != before)
        Q_EMIT countChanged();
}

AccountCtrl::AccountCtrl(QObject *parent) : QObject(parent) {}

AccountInfoView AccountCtrl::account() const
{
    AccountInfoView view;
    if (!value_)
        return view;
    view.email = value_->email.value_or(QString());
    view.hasUserType = value_->userType.has_value();
    // The service's codes are small; anything beyond an int is no known type and reads
    // as a guest's, as every other unknown code does.
    const qint64 type = value_->userType.value_or(0);
    view.userType = type >= INT_MIN && type <= INT_MAX ? static_cast<int>(type) : 0;
    return view;
}

void AccountCtrl::setState(Load::State status, std::optional<AccountInfo> value, QString message)
{
    load_.set(status, std::move(message));
    value_ = std::move(value);
    orders_.setOrders(value_ && value_->orders ? *value_->orders : QList<Order>());
    Q_EMIT changed();
}

QCoro::Task<void> AccountCtrl::queryInfoTask()
{
    setState(Load::State::Loading, std::nullopt);
    QCoro::Task<Result<AccountInfo>> request = AccountHelper::queryInfo();
    const std::optional<Result<AccountInfo>> info = co_await load_.latest(this, std::move(request));
    if (!info)
        co_return;
    if (!info->ok()) {
        // The helper has written the reason to the console; the page shows its own text.
        setState(Load::State::Error, std::nullopt, QStringLiteral("error"));
        co_return;
    }
    setState(Load::State::Success, info->value());
}

AccountCtrl *AccountCtrlForeign::create(QQmlEngine *, QJSEngine *)
{
    // The main window registers it before its pages ask; a page that asks first (in a
    // test scene of its own) gets one made here, kept by the registry all the same.
    AccountCtrl *ctrl = Registry::find<AccountCtrl>();
    if (!ctrl)
        ctrl = Registry::put(std::make_unique<AccountCtrl>());
    QJSEngine::setObjectOwnership(ctrl, QJSEngine::CppOwnership);
    return ctrl;
}
