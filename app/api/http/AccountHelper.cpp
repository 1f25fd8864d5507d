/*
 * Builds the account service's requests and turns their answers into a session, account info or a
 * yes/no. Guest sign-in, sign-up and login each post a form body to an operation path. The body
 * holds the device fields, plus the e-mail and password hash for sign-up and login. toSession then
 * decodes the envelope's data into a Session. checkKey and queryInfo send a GET to the same
 * account operation, and nothing is kept between calls.
 */
#include "api/http/AccountHelper.h"

#include <QCryptographicHash>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcAccountHelper, "console.account")

namespace {

// The device fields every sign-in, sign-up and login carries.
HttpData deviceFields()
{
    HttpData body;
    body.insert(QStringLiteral("devicemodel"), QStringLiteral("Desktop"));
    body.insert(QStringLiteral("sysversion"), QStringLiteral("1.0"));
    return body;
}

// A transport or envelope failure passes its text on unchanged as the session's failure.
Result<Session> toSession(const Result<std::optional<Json>> &answer)
{
    if (!answer)
        return Result<Session>::failure(answer.error());
    // An answer without "data" is no session: the decoder says so.
    return Session::fromJson(answer.value() ? *answer.value() : Json());
}

// Sign-up and login share this body, so both carry the device fields as well.
HttpData credentials(const QString &email, const QString &password)
{
    HttpData body = deviceFields();
    body.insert(QStringLiteral("email"), email); // as typed; only the hash is lowered
    body.insert(QStringLiteral("passwd"), AccountHelper::_passwordHash(email, password));
    return body;
}

} // namespace

QString AccountHelper::_md5(const QString &text)
{
    // Qt's own MD5: the sign-in form needs no libcrypto (see utils/LazyCrypto.h).
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString AccountHelper::_passwordHash(const QString &email, const QString &password)
{
    return _md5(email.toLower() + _md5(password.toLower()));
}

QCoro::Task<Result<Session>> AccountHelper::autoRegister()
{
    const QString path = QStringLiteral("/v1/?op=signin");
    // Only the device fields go in the body; the device's UUID reaches the server through the
    // common query parameters.
    co_return toSession(co_await HttpUtils::post(path, deviceFields()));
}

QCoro::Task<Result<Session>> AccountHelper::registerAccount(QString email, QString password)
{
    const QString path = QStringLiteral("/v1/?op=signup");
    co_return toSession(co_await HttpUtils::post(path, credentials(email, password)));
}

QCoro::Task<Result<Session>> AccountHelper::login(QString email, QString password)
{
    const QString path = QStringLiteral("/v1/?op=login");
    co_return toSession(co_await HttpUtils::post(path, credentials(email, password)));
}

QCoro::Task<bool> AccountHelper::checkKey(QString key)
{
    const QString path = QStringLiteral("/v1/?op=account");
    HttpData query;
    // For this request only, this replaces any common "_key" set earlier, because get inserts its
    // data over the common parameters.
    query.insert(QStringLiteral("_key"), key);
    const auto answer = co_await HttpUtils::get(path, query);
    // Any failure, whether transport, status or envelope, counts as refusal; a successful answer's
    // data is not inspected.
    if (!answer) {
        qCInfo(lcAccountHelper).noquote() << "login key not accepted:" << answer.error();
        co_return false;
    }
    co_return true;
}

QCoro::Task<Result<AccountInfo>> AccountHelper::queryInfo()
{
    const QString path = QStringLiteral("/v1/?op=account");
    const auto answer = co_await HttpUtils::get(path);
    // An answer without data is decoded from an empty Json, so AccountInfo's decoder reports the
    // failure.
    Result<AccountInfo> info = answer ? AccountInfo::fromJson(answer.value() ? *answer.value() : Json())
                                      : Result<AccountInfo>::failure(answer.error());
    // Logged once here; the caller receives the same result unchanged.
    if (!info)
        qCInfo(lcAccountHelper).noquote() << "account query failed:" << info.error();
    co_return info;
}
