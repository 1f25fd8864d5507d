/*
 * Loads the help articles for the help page and exposes them as a list model. queryHelpListTask
 * reads the language from AppCtrl and returns early when a list is already held for it. Otherwise
 * it sets Loading, awaits HelpHelper through LoadRequest::latest, and stores Error, Empty or
 * Success. Every store goes through setState, which refills HelpListModel and emits changed once.
 * The foreign create returns the registry's HelpCtrl, making one from AppCtrl when none exists.
 */
#include "ui/help/HelpCtrl.h"

#include "api/http/HelpHelper.h"
#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"

#include <QJSEngine>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcHelpCtrl, "app.helpctrl")

int HelpListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: only the invalid root has rows, so a child index reports none.
    return parent.isValid() ? 0 : count();
}

QVariant HelpListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const HelpItem &item = items_.at(index.row());
    switch (role) {
    case TitleRole:
        return item.title.value_or(QString());
    case DetailRole:
        return item.detail.value_or(QString());
    default:
        return {};
    }
}

QHash<int, QByteArray> HelpListModel::roleNames() const
{
    return {{TitleRole, "title"}, {DetailRole, "detail"}};
}

void HelpListModel::setItems(QList<HelpItem> items)
{
    const int before = count();
    beginResetModel();
    items_ = std::move(items);
    endResetModel();
    // countChanged fires only when the size differs; a reset to a list of the same length still
    // redraws its rows through the reset signals.
    if (count() != before)
        Q_EMIT countChanged();
}

HelpCtrl::HelpCtrl(AppCtrl &app, QString language, QObject *parent)
    : QObject(parent), app_(app), language_(std::move(language))
{
}

void HelpCtrl::setState(Load::State status, std::optional<QList<HelpItem>> value, QString message)
{
    load_.set(status, std::move(message));
    value_ = std::move(value);
    items_.setItems(value_.value_or(QList<HelpItem>()));
    Q_EMIT changed();
}

QCoro::Task<void> HelpCtrl::queryHelpListTask(bool isReload)
{
    const QString language = app_.language();
    // For example, a list fetched under "en" while the app is now "de" fails the language check
    // and is loaded again.
    if (value_ && !isReload && language_ == language)
        co_return;
    language_ = language;
    setState(Load::State::Loading, std::nullopt);

    QCoro::Task<Result<QList<HelpItem>>> request = HelpHelper::queryHelpList();
    const std::optional<Result<QList<HelpItem>>> list = co_await load_.latest(this, std::move(request));
    // No result means a newer query has taken over, and that query sets the state instead.
    if (!list)
        co_return;
    if (!list->ok()) {
        qCInfo(lcHelpCtrl).noquote() << "help list failed: " + list->error();
        setState(Load::State::Error, std::nullopt, QStringLiteral("error"));
        co_return;
    }
    setState(list->value().isEmpty() ? Load::State::Empty : Load::State::Success, list->value());
}

HelpCtrl *HelpCtrlForeign::create(QQmlEngine *, QJSEngine *)
{
    // The main window registers it before its pages ask; a page that asks first gets
    // one made here from the application controller, kept by the registry all the same.
    HelpCtrl *ctrl = Registry::find<HelpCtrl>();
    if (!ctrl) {
        AppCtrl *app = Registry::find<AppCtrl>();
        if (!app) {
            qCCritical(lcHelpCtrl) << "HelpCtrl asked for before start-up registered AppCtrl";
            return nullptr;
        }
        ctrl = Registry::put(std::make_unique<HelpCtrl>(*app));
    }
    QJSEngine::setObjectOwnership(ctrl, QJSEngine::CppOwnership);
    return ctrl;
}
