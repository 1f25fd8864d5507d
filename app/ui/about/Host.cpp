/*
 * Implements the two QML singletons of the about screens. Host trims the configured web base once
 * at construction, lets an address through to VpnApi::openUrl only after isWebAddress accepts it,
 * and forwards quit requests to VpnApi::exitApp. Both host calls run in detached coroutines whose
 * failures are only logged, so QML gets its answer before the host replies. Agreement passes
 * acceptance on to the AppCtrl found in the registry when it was made.
 */
#include "ui/about/Host.h"

#include "api/vpn/VpnApi.h"
#include "tarnfly/Settings.h"
#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"

#include <QCoro/QCoroTask>
#include <QLoggingCategory>
#include <QUrl>

Q_LOGGING_CATEGORY(lcHost, "app.ui.host")

Host::Host(QObject *parent) : QObject(parent), webBase_(tarnfly::Settings::current().webBase)
{
    // Every trailing slash is removed, so a base ending in "//" loses both and callers can append
    // "/page" without doubling it.
    while (webBase_.endsWith(QLatin1Char('/')))
        webBase_.chop(1);
}

bool Host::isWebAddress(const QString &url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    // A relative text such as "about" parses as valid but has no host, so it is refused here.
    if (!parsed.isValid() || parsed.host().isEmpty())
        return false;
    const QString scheme = parsed.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool Host::openUrl(const QString &url)
{
    if (!isWebAddress(url)) {
        // The address may come from the service (an update record): log its shape, not
        // a text that could be long or odd.
        qCInfo(lcHost).noquote() << "not a web address, not opened (" + QString::number(url.size()) + " chars)";
        return false;
    }
    // The address is taken by value, so the coroutine keeps its own copy after openUrl has
    // returned.
    [](QString address) -> QCoro::Task<void> {
        const auto opened = co_await VpnApi::openUrl(address);
        if (!opened)
            qCDebug(lcHost).noquote() << "open_url: " + opened.error();
    }(url);
    return true;
}

void Host::exitApp()
{
    []() -> QCoro::Task<void> {
        const auto done = co_await VpnApi::exitApp();
        if (!done)
            qCDebug(lcHost).noquote() << "exit_app: " + done.error();
    }();
}

Agreement *Agreement::create(QQmlEngine *, QJSEngine *)
{
    return new Agreement(Registry::find<AppCtrl>());
}

void Agreement::accept()
{
    if (!app_) {
        qCCritical(lcHost) << "agreement accepted without an application controller; not stored";
        return;
    }
    app_->setFirstRun();
}
