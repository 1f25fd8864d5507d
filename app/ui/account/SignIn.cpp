/*
 * Runs one sign-in for either dialog. run shows progress on the Loading overlay, awaits the
 * account call, and on refusal shows a shortened reason. On success it shows the success text,
 * then hands the session and the credentials to AppCtrl. SignInCtrls puts each dialog's controller
 * into the Registry, and release removes only the one still registered.
 */
#include "ui/account/SignIn.h"

#include "ui/account/LoginCtrl.h"
#include "ui/account/RegisterCtrl.h"
#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"
#include "widget/ScreenNotices.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSignIn, "app.ui.signin")

namespace signin {
namespace {

int closeDelay = 1000;

QString shownError(const QString &error)
{
    if (error.size() <= kMaxShownError)
        return error;
    // A 500-character reason keeps its first 300 characters plus an ellipsis, so at most 301
    // characters reach the overlay.
    return error.left(kMaxShownError) + QChar(0x2026);
}

} // namespace

QCoro::Task<bool> run(AppCtrl &app, Call call, QString email, QString password, Texts texts)
{
    Loading &loading = Loading::instance();
    loading.showProgress(texts.progress);
    const Result<Session> result = co_await call(email, password);
    if (!result.ok()) {
        // The mask stays with the reason, so it is read before the form is used again.
        qCDebug(lcSignIn).noquote() << texts.progress + QStringLiteral(" refused: ") + result.error();
        loading.showError(shownError(result.error()), true);
        co_return false;
    }
    if (texts.successAsInfo)
        loading.showInfo(texts.success);
    else
        loading.showSuccess(texts.success);
    app.loginSuccess(result.value());
    app.saveAccountInfo(email, password);
    co_return true;
}

int closeDelayMs() { return closeDelay; }
void setCloseDelayMsForTests(int ms) { closeDelay = ms; }

} // namespace signin

SignInCtrls *SignInCtrls::create(QQmlEngine *engine, QJSEngine *)
{
    AppCtrl *app = Registry::find<AppCtrl>();
    if (!app) {
        qCCritical(lcSignIn) << "sign-in dialogs without the application controller";
        return nullptr;
    }
    // One per engine, gone with it.
    return new SignInCtrls(*app, engine);
}

LoginCtrl *SignInCtrls::makeLogin()
{
    // Registry::put takes the unique_ptr, so the registry owns the controller. CppOwnership stops
    // the JS engine from collecting the returned pointer.
    LoginCtrl *ctrl = Registry::put(std::make_unique<LoginCtrl>(app_));
    QJSEngine::setObjectOwnership(ctrl, QJSEngine::CppOwnership);
    return ctrl;
}

RegisterCtrl *SignInCtrls::makeRegister()
{
    RegisterCtrl *ctrl = Registry::put(std::make_unique<RegisterCtrl>(app_));
    QJSEngine::setObjectOwnership(ctrl, QJSEngine::CppOwnership);
    return ctrl;
}

void SignInCtrls::release(QObject *ctrl)
{
    if (!ctrl)
        return;
    if (Registry::find<LoginCtrl>() == ctrl)
        Registry::remove<LoginCtrl>();
    else if (Registry::find<RegisterCtrl>() == ctrl)
        Registry::remove<RegisterCtrl>();
}
