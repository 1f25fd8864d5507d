#pragma once

#include "api/http/HttpUtils.h"
#include "api/http/model/AccountInfo.h"
#include "api/http/model/Session.h"

#include <QCoro/QCoroTask>
#include <QString>

// The calls of the provider's account service. Stateless: the application controller
// keeps the current session; the transport adds the device identifier and "_key".
class AccountHelper {
public:
    // A guest session for this device identifier.
    static QCoro::Task<Result<Session>> autoRegister();
    // A new e-mail account. ("register" is a reserved word in C++.)
    static QCoro::Task<Result<Session>> registerAccount(QString email, QString password);
    static QCoro::Task<Result<Session>> login(QString email, QString password);
    // Whether the service accepts `key`; false for every kind of failure, never fails.
    static QCoro::Task<bool> checkKey(QString key);
    // The account of the current session, with its purchased plans.
    static QCoro::Task<Result<AccountInfo>> queryInfo();

    // MD5 of the UTF-8 bytes, as 32 lowercase hexadecimal digits.
    static QString _md5(const QString &text);
    // The "passwd" field: md5(lower(email) + md5(lower(password))). The password itself
    // never leaves the machine; letter case in either text does not matter to the service.
    static QString _passwordHash(const QString &email, const QString &password);
};
