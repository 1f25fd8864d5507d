#include "ui/welcome/WelcomeCtrl.h"

#include "ui/main/AppCtrl.h"
#include "ui/welcome/UpdateCtrl.h"
#include "utils/Registry.h"

#include <QLoggingCategory>
#include <QTimer>

#include <stdexcept>

Q_LOGGING_CATEGORY(lcWelcome, "app.ui.welcome")

WelcomeCtrl::WelcomeCtrl(AppCtrl &app, UpdateCtrl &update, QObject *parent)
    : QObject(parent), app_(app), update_(update)
{
}

void WelcomeCtrl::check()
{
    if (running_ || done_)
        return;
    running_ = true;
    // The loading view comes back at once; the work waits for the next turn of the loop.
    setFailed(false);
    QTimer::singleShot(0, this, [this] { (void)checkTask(); });
}

QCoro::Task<void> WelcomeCtrl::checkTask()
{
    running_ = true;
    try {
        setMessage(QStringLiteral("Check login status"));
        // A failed key check has already left a guest session or none; the app goes on.
        const bool signedIn = co_await app_.checkLoginKey();
        qCInfo(lcWelcome).noquote() << (signedIn ? "login key checked" : "no session after the login check");

        if (app_.firstRun()) {
            if (!agreementDialog_)
                throw std::runtime_error("no agreement dialog to show");
            // Refusing ends the app from inside the dialog; agreeing stores the acceptance.
            // Never skipped: without the agreement on screen the start stops, and says so.
            const bool shown = co_await agreementDialog_();
            if (!shown)
                throw std::runtime_error("the agreement could not be shown");
        }

        setMessage(QStringLiteral("Check update"));
        co_await update_.checkUpdate();

        if (!showMain_ || !showMain_())
            throw std::runtime_error("the main window could not be shown");
        done_ = true;
        Q_EMIT doneChanged();
    } catch (const std::exception &e) {
        qCCritical(lcWelcome).noquote() << QStringLiteral("start checks failed: ") + QString::fromUtf8(e.what());
        setMessage(QStringLiteral("Startup failed"));
        setFailed(true);
    }
    running_ = false;
    Q_EMIT checkFinished();
}

void WelcomeCtrl::setMessage(const QString &message)
{
    if (message_ == message)
        return;
    message_ = message;
    Q_EMIT messageChanged();
}

void WelcomeCtrl::setFailed(bool failed)
{
    if (failed_ == failed)
        return;
    failed_ = failed;
    Q_EMIT failedChanged();
}

WelcomeCtrl *WelcomeCtrlForeign::create(QQmlEngine *, QJSEngine *)
{
    WelcomeCtrl *ctrl = Registry::find<WelcomeCtrl>();
    if (ctrl)
        QJSEngine::setObjectOwnership(ctrl, QJSEngine::CppOwnership);
    return ctrl;
}
