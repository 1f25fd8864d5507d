// The account service: guest sign-in by device identifier, sign-up, login with the
// password hash, and the account with its orders.
#include "Operation.h"

#include <QRandomGenerator>
#include <QRegularExpression>

namespace provider {
namespace {

// In-memory account store, shared by all four operations. Members are found by lower-case e-mail
// and by key; guests live only in the two guest maps, one per direction, so signin can reuse a
// UUID's key and account can recognise a guest key.
struct Accounts {
    bool loaded = false;
    QMap<QString, Json> byEmail;     // lower-case e-mail -> account (with "passwd", without "password")
    QMap<QString, QString> memberKeys;  // key -> lower-case e-mail
    QMap<QString, QString> guestKeys;   // UUID -> key
    QMap<QString, QString> guestOf;     // key -> UUID
};

// Function-local static: filled from the "accounts" fixture on the first call only, and later
// calls ignore p. loaded is set before the fixture is read, so a missing or malformed fixture
// leaves an empty store that is not retried.
Accounts &accounts(Provider &p)
{
    static Accounts a;
    if (a.loaded)
        return a;
    a.loaded = true;
    const Json fixture = p.fixture(QStringLiteral("accounts"));
    if (!fixture.is_object() || !fixture.contains("accounts"))
        return a;
    // Each account is taken by value so its "password" can be replaced by "passwd" before it is
    // stored.
    for (Json account : fixture["accounts"]) {
        const QString email = QString::fromStdString(account.value("email", std::string())).toLower();
        const QString password = QString::fromStdString(account.value("password", std::string()));
        // The service stores what the client sends: md5(lower(email) + md5(lower(password))).
        account["passwd"] = md5Hex(email + md5Hex(password.toLower())).toStdString();
        account.erase("password");
        a.memberKeys.insert(QString::fromStdString(account.value("_key", std::string())), email);
        a.byEmail.insert(email, account);
    }
    return a;
}

// Prefix plus a random 64-bit number in lower-case hex, padded to 16 digits; e.g. 255 gives
// "gkey-00000000000000ff". The new key is not checked against keys already issued.
QString newKey(const char *prefix)
{
    return QString::fromLatin1(prefix)
            + QString::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, QLatin1Char('0'));
}

// Copies only the four session fields, so "passwd" and "orders" never appear in signup or login
// replies.
Json sessionOf(const Json &account)
{
    Json s = Json::object();
    for (const char *k : {"_key", "email", "email_bind", "user_type"})
        if (account.contains(k))
            s[k] = account[k];
    return s;
}

// Exactly 32 lower-case hex digits, the shape of an MD5 hex digest; upper-case hex is refused.
bool plausibleHash(const QString &h)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}$"));
    return hex.match(h).hasMatch();
}

// A UUID keeps the same guest key for as long as the store lives; guests never enter byEmail, so
// they cannot log in.
Reply signin(Provider &p, const Request &r)
{
    const QString uuid = r.param(QStringLiteral("UUID"));
    if (uuid.isEmpty())
        return Reply::refuse(QStringLiteral("Missing device identifier"), 400);
    Accounts &a = accounts(p);
    QString key = a.guestKeys.value(uuid);
    if (key.isEmpty()) {
        key = newKey("gkey-");
        a.guestKeys.insert(uuid, key);
        a.guestOf.insert(key, uuid);
    }
    return Reply::success(Json{{"_key", key.toStdString()}, {"email_bind", 0}, {"user_type", 0}});
}

Reply signup(Provider &p, const Request &r)
{
    const QString email = r.param(QStringLiteral("email"));
    const QString passwd = r.param(QStringLiteral("passwd"));
    // The password must already be a hash; the e-mail is only checked for an '@'.
    if (!email.contains(QLatin1Char('@')) || !plausibleHash(passwd))
        return Reply::refuse(QStringLiteral("Invalid email or password"), 400);
    Accounts &a = accounts(p);
    const QString lower = email.toLower();
    // Duplicates are found case-insensitively, so "A@x" and "a@x" collide, while the stored
    // "email" keeps the case that was sent.
    if (a.byEmail.contains(lower))
        return Reply::refuse(QStringLiteral("The email has been registered"), 409);
    const QString key = newKey("mkey-");
    Json account = {{"email", email.toStdString()}, {"_key", key.toStdString()}, {"email_bind", 0},
                    {"user_type", 1}, {"orders", Json::array()}, {"passwd", passwd.toStdString()}};
    a.byEmail.insert(lower, account);
    a.memberKeys.insert(key, lower);
    return Reply::success(sessionOf(account));
}

Reply login(Provider &p, const Request &r)
{
    Accounts &a = accounts(p);
    // The sent hash must equal the stored one exactly; an unknown e-mail and a wrong hash get the
    // same 401.
    const auto it = a.byEmail.constFind(r.param(QStringLiteral("email")).toLower());
    if (it == a.byEmail.constEnd()
        || QString::fromStdString(it->value("passwd", std::string())) != r.param(QStringLiteral("passwd")))
        return Reply::refuse(QStringLiteral("Incorrect email or password"), 401);
    return Reply::success(sessionOf(*it));
}

Reply account(Provider &p, const Request &r)
{
    Accounts &a = accounts(p);
    const QString key = r.param(QStringLiteral("_key"));
    // Guest keys are checked first and always get empty orders with user_type 0.
    if (!key.isEmpty() && a.guestOf.contains(key))
        return Reply::success(Json{{"email_bind", 0}, {"user_type", 0}, {"orders", Json::array()}});
    if (key.isEmpty() || !a.memberKeys.contains(key))
        return Reply::refuse(QStringLiteral("Please log in again"), 401);
    // Every memberKeys entry is inserted together with its byEmail entry, so this lookup finds an
    // existing account.
    const Json &acc = a.byEmail[a.memberKeys.value(key)];
    Json info = Json::object();
    for (const char *k : {"email", "email_bind", "user_type", "orders"})
        if (acc.contains(k))
            info[k] = acc[k];
    return Reply::success(info);
}

// Registered at static initialisation, mapping each operation name to its handler.
const OpRegistrar regSignin("signin", &signin);
const OpRegistrar regSignup("signup", &signup);
const OpRegistrar regLogin("login", &login);
const OpRegistrar regAccount("account", &account);

} // namespace
} // namespace provider
