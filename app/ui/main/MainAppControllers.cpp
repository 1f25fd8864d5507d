#include "ui/main/MainAppControllers.h"

#include "desktop/DesktopCtrl.h"
#include "ui/account/AccountCtrl.h"
#include "ui/help/HelpCtrl.h"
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
    if (DesktopCtrl *desktop = Registry::find<DesktopCtrl>()) {
        QObject::connect(desktop, &DesktopCtrl::notify, &Toast::instance(), &Toast::show);
        desktop->attach(link);
    }
    return link;
}

HelpCtrl *MainAppControllers::ensureHelp()
{
    if (HelpCtrl *help = Registry::find<HelpCtrl>())
        return help;
    AppCtrl *app = Registry::find<AppCtrl>();
    if (!app) {
        qCCritical(lcMainApp) << "main window without the application controller; help controller not made";
        return nullptr;
    }
    // No language yet: the first opening of the help page always loads.
    return Registry::put(std::make_unique<HelpCtrl>(*app, QString()));
}

AccountCtrl *MainAppControllers::ensureAccount()
{
    if (AccountCtrl *account = Registry::find<AccountCtrl>())
        return account;
    return Registry::put(std::make_unique<AccountCtrl>());
}

bool MainAppControllers::ensure()
{
    const bool before = ready();
    // Like the link controller, the help and account controllers stay registered for the
    // rest of the run: the help list is kept across openings of its page.
    if (!ensureLink() || !ensureHelp() || !ensureAccount())
        return false;
    if (!before)
        Q_EMIT readyChanged();
    return true;
}

bool MainAppControllers::ready() const
{
    return Registry::find<LinkCtrl>() && Registry::find<HelpCtrl>() && Registry::find<AccountCtrl>();
}
