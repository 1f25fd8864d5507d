#include "ui/main/MainAppControllers.h"

#include "ui/link/LinkCtrl.h"
#include "ui/main/AppCtrl.h"
#include "ui/welcome/UpdateCtrl.h"
#include "utils/Registry.h"
#include "widget/ScreenNotices.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcMainApp, "app.ui.main")

LinkCtrl *MainAppControllers::ensureLink()
{
    if (LinkCtrl *link = Registry::find<LinkCtrl>())
        return link;
    AppCtrl *app = Registry::find<AppCtrl>();
    UpdateCtrl *update = Registry::find<UpdateCtrl>();
    if (!app || !update) {
        qCCritical(lcMainApp) << "main window without the start-up controllers; link controller not made";
        return nullptr;
    }
    LinkCtrl *link = Registry::put(std::make_unique<LinkCtrl>(*app, *update));
    // A failed connect and the like reach the user as the transient notification.
    QObject::connect(link, &LinkCtrl::notify, &Toast::instance(), &Toast::show);
    return link;
}

bool MainAppControllers::ensure()
{
    const bool before = ready();
    if (!ensureLink())
        return false;
    // The help and account controllers are made here too once their pages exist; like
    // the link controller they stay registered for the rest of the run.
    if (!before)
        Q_EMIT readyChanged();
    return true;
}

bool MainAppControllers::ready() const
{
    return Registry::find<LinkCtrl>() != nullptr;
}
