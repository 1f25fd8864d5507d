/*
 * Drives the register dialog through signin::run with the register call, showing success with the
 * information icon. startRegister runs that task detached and emits finished only while the
 * controller still exists.
 */
#include "ui/account/RegisterCtrl.h"

#include "api/http/AccountHelper.h"
#include "ui/account/SignIn.h"

#include <QPointer>

RegisterCtrl::RegisterCtrl(AppCtrl &app, QObject *parent) : QObject(parent), app_(app) {}

QCoro::Task<bool> RegisterCtrl::registerAccount(QString email, QString password)
{
    // A new account is signed in at once and becomes the remembered one.
    return signin::run(app_, &AccountHelper::registerAccount, std::move(email), std::move(password),
                       {QStringLiteral("register..."), QStringLiteral("register success"), true});
}

void RegisterCtrl::startRegister(const QString &email, const QString &password)
{
    // The QPointer turns null if the controller is deleted before the answer arrives.
    [](QPointer<RegisterCtrl> self, QCoro::Task<bool> task) -> QCoro::Task<void> {
        const bool ok = co_await std::move(task);
        if (self)
            Q_EMIT self->finished(ok);
    }(this, registerAccount(email, password));
}

int RegisterCtrl::closeDelayMs() const { return signin::closeDelayMs(); }
