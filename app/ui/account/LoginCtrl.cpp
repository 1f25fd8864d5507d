#include "ui/account/LoginCtrl.h"

#include "api/http/AccountHelper.h"
#include "ui/account/SignIn.h"

#include <QPointer>

LoginCtrl::LoginCtrl(AppCtrl &app, QObject *parent) : QObject(parent), app_(app) {}

QCoro::Task<bool> LoginCtrl::login(QString email, QString password)
{
    // "login..." and "login success" read the same in both languages.
    return signin::run(app_, &AccountHelper::login, std::move(email), std::move(password),
                       {QStringLiteral("login..."), QStringLiteral("login success"), false});
}

void LoginCtrl::startLogin(const QString &email, const QString &password)
{
    // The dialog may be closed before the answer comes: the sign-in still counts, only
    // the signal has nobody left to tell.
    [](QPointer<LoginCtrl> self, QCoro::Task<bool> task) -> QCoro::Task<void> {
        const bool ok = co_await std::move(task);
        if (self)
            Q_EMIT self->finished(ok);
    }(this, login(email, password));
}

int LoginCtrl::closeDelayMs() const { return signin::closeDelayMs(); }
