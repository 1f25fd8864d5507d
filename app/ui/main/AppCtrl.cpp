#include "ui/main/AppCtrl.h"

#include "api/http/AccountHelper.h"
#include "api/http/HttpUtils.h"
#include "api/vpn/VpnApi.h"
#include "config/PlatformConfig.h"
#include "tarnfly/Settings.h"
#include "ui/main/PreferencesStore.h"
#include "tarnfly/Sensitive.h"
#include "utils/EncryptUtils.h"
#include "utils/Registry.h"

#include <QDir>
#include <QJSEngine>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStandardPaths>

#include <uuid/uuid.h>

#include <algorithm>
#include <limits>

Q_LOGGING_CATEGORY(lcAppCtrl, "app.appctrl")

namespace {

const QString kSession = QStringLiteral("session");
const QString kAccount = QStringLiteral("account");
const QString kDefaultNode = QStringLiteral("defaultNode");
const QString kFirstRun = QStringLiteral("firstRun");
const QString kUuid = QStringLiteral("uuid");
const QString kLanguageCode = QStringLiteral("languageCode");
const QString kSystemProxy = QStringLiteral("systemProxy");
const QString kLinkReach = QStringLiteral("linkReach");
const QString kKillSwitch = QStringLiteral("killSwitch");

QString toText(const Json &json) { return QString::fromStdString(json.dump()); }

// A JSON text with the value under `key` masked, for log lines.
QString maskedJson(Json json, const char *key)
{
    if (json.is_object() && json.contains(key) && json[key].is_string())
        json[key] = tarnfly::sensitive(QString::fromStdString(json[key].get<std::string>())).toStdString();
    return toText(json);
}

std::optional<Json> parseJson(const QString &text)
{
    Json json = parseJsonBounded(text.toStdString());
    if (json.is_discarded())
        return std::nullopt;
    return json;
}

QString uuidText(void (*generate)(uuid_t))
{
    uuid_t id;
    generate(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return QString::fromLatin1(text);
}

Session guestSession()
{
    Session s;
    s.userType = 0;
    return s;
}

} // namespace

AppCtrl::AppCtrl(QString storeDir, QString supportDir, QObject *parent)
    : QObject(parent), storeDir_(std::move(storeDir)), supportDir_(std::move(supportDir))
{
}

AppCtrl::~AppCtrl() = default;

QCoro::Task<bool> AppCtrl::init()
{
    // The key of the remembered account first: with a wrong one nothing stored can be
    // read and everything saved would be unreadable with the right one.
    if (const Sentence problem = preferences::checkStoreKey(tarnfly::Settings::current().storeKey); !problem.isEmpty())
        co_return fail(problem);
    // Sign-ins and session keys go to the API base, and the web base's pages ask for
    // them too: neither is used over a plain connection (loopback excepted, for tests).
    if (const Sentence problem = HttpUtils::baseSentence(); !problem.isEmpty())
        co_return fail(problem);

    // 1. The preferences store. It is always had: one that cannot be saved keeps its
    // values until the app quits, and says so.
    QString storeDir = storeDir_;
    if (storeDir.isEmpty())
        storeDir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    if (storeDir.isEmpty())
        co_return fail({QStringLiteral("There is no folder for the preferences (is HOME set?)."), {}});
    preferences::Opened opened = preferences::open(storeDir);
    preferences_ = std::move(opened.settings);
    for (const QString &warning : std::as_const(opened.warnings))
        addStoreWarning(warning);

    // 2. The application-support directory, where the rule files live.
    QString support = supportDir_;
    if (support.isEmpty())
        support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (support.isEmpty() || !preferences::makePrivateDir(support))
        co_return fail({QStringLiteral("The data folder %1 cannot be made or written."), {support}});
    supportPath_ = QDir(support).absolutePath();

    // 3. The session. A stored text that cannot be read must not stop the app: it is
    // dropped and the user starts as a guest.
    Session restored = guestSession();
    const QString stored = readText(kSession);
    if (!stored.isEmpty()) {
        const auto json = parseJson(stored);
        qCDebug(lcAppCtrl).noquote() << "get session " + (json ? maskedJson(*json, "_key") : QStringLiteral("<unreadable>"));
        auto decoded = json ? Session::fromJson(*json) : Result<Session>::failure(QStringLiteral("not JSON"));
        if (decoded.ok())
            restored = std::move(decoded).value();
        else
            qCDebug(lcAppCtrl).noquote() << "stored session ignored: " + decoded.error();
    }
    session_ = restored;
    Q_EMIT sessionChanged();

    // 4. and 5.
    _initLanguage();
    _initHttpParameters();
    _initSystemProxy();
    co_return true;
}

void AppCtrl::_initLanguage()
{
    QString code = readText(kLanguageCode);
    if (code.isEmpty()) {
        // The "C" locale of a bare environment names no language; English is its language.
        const QLocale::Language system = QLocale::system().language();
        code = system == QLocale::C ? QStringLiteral("en") : QLocale::languageToCode(system);
    }
    language_ = code;
    qCDebug(lcAppCtrl).noquote() << "init language " + code;
    Q_EMIT languageChanged();
}

void AppCtrl::_initHttpParameters()
{
    HttpUtils::installTrust();
    HttpUtils::setParameter(QStringLiteral("_key"), session_.key.value_or(QString()));
    HttpUtils::setParameter(QStringLiteral("UUID"), _uuid());
    HttpUtils::setParameter(QStringLiteral("platform"), QString::number(PlatformConfig::instance().platformCode()));
    HttpUtils::setParameter(QStringLiteral("lang"), language_);
    HttpUtils::setParameter(QStringLiteral("version"), PlatformConfig::instance().versionName());
    HttpUtils::setParameter(QStringLiteral("code"), PlatformConfig::instance().versionCode());
}

SessionView SessionView::of(const Session &session)
{
    SessionView view;
    view.email = session.email.value_or(QString());
    // The service's integer may be any size; anything beyond int is no known type either.
    view.user_type = int(std::clamp<qint64>(session.userType.value_or(0), std::numeric_limits<int>::min(),
                                            std::numeric_limits<int>::max()));
    view.has_key = session.key.has_value() && !session.key->isEmpty();
    return view;
}

QLocale AppCtrl::localeFor(const QString &languageCode)
{
    if (languageCode == QLatin1String("zh"))
        return QLocale(QLocale::Chinese, QLocale::China);
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

void AppCtrl::updateLanguage(const QString &code)
{
    language_ = code;
    writeValue(kLanguageCode, code);
    qCDebug(lcAppCtrl).noquote() << "update language " + code;
    Q_EMIT languageChanged();
    HttpUtils::setParameter(QStringLiteral("lang"), QLocale::languageToCode(getLocale().language()));
}

void AppCtrl::setSession(const Session &session)
{
    HttpUtils::setParameter(QStringLiteral("_key"), session.key.value_or(QString()));
    const Json json = session.toJson();
    writeValue(kSession, toText(json));
    qCDebug(lcAppCtrl).noquote() << "set session " + maskedJson(json, "_key");
    session_ = session;
    Q_EMIT sessionChanged();
}

void AppCtrl::loginSuccess(const Session &session) { setSession(session); }

bool AppCtrl::hasLogin() const { return session_.userType.value_or(0) > 0; }

QCoro::Task<bool> AppCtrl::checkLoginKey()
{
    try {
        bool valid = false;
        if (hasLogin()) {
            const QString key = session_.key.value_or(QString());
            valid = co_await AccountHelper::checkKey(key);
        }
        if (!valid)
            co_await _guestLogin();
        co_return true;
    } catch (const std::exception &e) {
        qCDebug(lcAppCtrl) << e.what();
        co_return false;
    }
}

QCoro::Task<bool> AppCtrl::_guestLogin()
{
    auto result = co_await AccountHelper::autoRegister();
    if (!result.ok()) {
        qCDebug(lcAppCtrl).noquote() << result.error();
        co_return false;
    }
    setSession(result.value());
    co_return true;
}

bool AppCtrl::fail(const Sentence &why)
{
    qCCritical(lcAppCtrl).noquote() << why.english();
    // The error is shown in the user's language: the stored choice when the store was
    // read before the failure, else the system's.
    _initLanguage();
    startProblem_ = why;
    Q_EMIT startErrorChanged();
    return false;
}

void AppCtrl::addStoreWarning(const QString &warning)
{
    if (storeWarning_.contains(warning))
        return;
    storeWarning_ += (storeWarning_.isEmpty() ? QString() : QStringLiteral("\n")) + warning;
    Q_EMIT storeWarningChanged();
}

QCoro::Task<void> AppCtrl::logout()
{
    if (preferences_) {
        preferences_->remove(kSession);
        // Through to the file at once: a crash right after must not bring the member back.
        if (!preferences::writeThrough(*preferences_))
            addStoreWarning(preferences::unwritableWarning(preferences_->fileName()));
    }
    session_ = guestSession();
    Q_EMIT sessionChanged();
    co_await _guestLogin();
}

void AppCtrl::saveAccountInfo(const QString &email, const QString &password)
{
    Json json = Json::object();
    json["email"] = email.toStdString();
    json["password"] = password.toStdString();
    const QString stored = EncryptUtils::encrypt(toText(json));
    writeValue(kAccount, stored);
    // The stored text decrypts with a key every installation shares: it is as good as
    // the password, so it is masked like one.
    qCDebug(lcAppCtrl).noquote() << "set account " + tarnfly::sensitive(stored);
}

QVariantMap AppCtrl::readAccount() const
{
    QVariantMap account{{QStringLiteral("email"), QString()}, {QStringLiteral("password"), QString()}};
    const QString stored = readText(kAccount);
    if (!stored.isEmpty()) {
        const auto plain = EncryptUtils::decrypt(stored);
        const auto json = plain ? parseJson(*plain) : std::nullopt;
        if (json && json->is_object()) {
            for (const char *key : {"email", "password"}) {
                const auto it = json->find(key);
                if (it != json->end() && it->is_string())
                    account.insert(QLatin1String(key), QString::fromStdString(it->get<std::string>()));
            }
        } else {
            qCDebug(lcAppCtrl) << "stored account ignored: it does not decrypt to an object";
        }
    }
    QVariantMap shown = account;
    shown.insert(QStringLiteral("password"), tarnfly::sensitive(account.value(QStringLiteral("password")).toString()));
    qCDebug(lcAppCtrl).noquote() << "get account "
                                 + QStringLiteral("{email: %1, password: %2}")
                                       .arg(shown.value(QStringLiteral("email")).toString(),
                                            shown.value(QStringLiteral("password")).toString());
    return account;
}

StoredAccount AppCtrl::readAccountForForm() const
{
    const QVariantMap account = readAccount();
    return {account.value(QStringLiteral("email")).toString(), account.value(QStringLiteral("password")).toString()};
}

void AppCtrl::saveDefaultNode(const NodeLink &node)
{
    const QString text = toText(node.toJson());
    writeValue(kDefaultNode, text);
    qCDebug(lcAppCtrl).noquote() << "set defaultNode " + text;
}

NodeLink AppCtrl::readDefaultNode() const
{
    const QString stored = readText(kDefaultNode);
    if (stored.isEmpty())
        return NodeLink{};
    qCDebug(lcAppCtrl).noquote() << "get defaultNode " + stored;
    const auto json = parseJson(stored);
    auto node = json ? NodeLink::fromJson(*json) : Result<NodeLink>::failure(QStringLiteral("not JSON"));
    if (!node.ok()) {
        qCDebug(lcAppCtrl).noquote() << "stored default node ignored: " + node.error();
        return NodeLink{};
    }
    return std::move(node).value();
}

void AppCtrl::_initSystemProxy()
{
    // Only a clear "false" switches it off: a value damaged by hand keeps the default.
    const QString stored = readText(kSystemProxy).trimmed().toLower();
    systemProxy_ = !(stored == QLatin1String("false") || stored == QLatin1String("0"));
    VpnApi::setSystemProxy(systemProxy_);
    // Only the exact stored words switch the whole machine and the kill switch on.
    wholeMachine_ = readText(kLinkReach).trimmed() == QLatin1String("whole_machine");
    killSwitch_ = readText(kKillSwitch).trimmed().toLower() == QLatin1String("true");
    VpnApi::setWholeMachine(wholeMachine_, killSwitch_);
    emit systemProxyChanged();
}

void AppCtrl::setLinkReach(const QString &reach)
{
    const bool whole = reach == QLatin1String("whole_machine");
    if (whole == wholeMachine_ || (!whole && reach != QLatin1String("system_proxy")))
        return;
    wholeMachine_ = whole;
    writeValue(kLinkReach, linkReach());
    VpnApi::setWholeMachine(wholeMachine_, killSwitch_);
    emit systemProxyChanged();
}

void AppCtrl::setKillSwitch(bool on)
{
    if (on == killSwitch_)
        return;
    killSwitch_ = on;
    writeValue(kKillSwitch, on);
    VpnApi::setWholeMachine(wholeMachine_, killSwitch_);
    emit systemProxyChanged();
}

void AppCtrl::setSystemProxy(bool on)
{
    if (on == systemProxy_)
        return;
    systemProxy_ = on;
    writeValue(kSystemProxy, on);
    // The next connect carries it; a link already open keeps what it was opened with.
    VpnApi::setSystemProxy(on);
    emit systemProxyChanged();
}

bool AppCtrl::firstRun() const
{
    Q_ASSERT_X(preferences_, "AppCtrl::firstRun", "read before init opened the store");
    if (!preferences_)
        return true;
    return preferences_->value(kFirstRun, true).toBool();
}

void AppCtrl::setFirstRun() { writeValue(kFirstRun, false); }

QString AppCtrl::_uuid()
{
    static const QRegularExpression kDeviceId(QStringLiteral("^[0-9a-f]{32}$"));
    const QString stored = readText(kUuid);
    if (kDeviceId.match(stored).hasMatch()) {
        qCDebug(lcAppCtrl).noquote() << "old " + stored;
        return stored;
    }
    // Only what _uuid itself writes is an identifier; anything else would be sent to the
    // service as one. Its text is not logged: it is outside input of any length.
    if (!stored.isEmpty())
        qCDebug(lcAppCtrl).noquote()
            << QStringLiteral("stored uuid is not 32 hexadecimal digits (%1 characters): made anew").arg(stored.size());
    const QString joined = uuidText(uuid_generate_random) + uuidText(uuid_generate_time);
    const QString id = EncryptUtils::md5Hex(joined.toUtf8());
    writeValue(kUuid, id);
    qCDebug(lcAppCtrl).noquote() << "new " + id;
    return id;
}

QString AppCtrl::readText(const QString &key) const
{
    if (!preferences_)
        return {};
    return preferences_->value(key).toString();
}

void AppCtrl::writeValue(const QString &key, const QVariant &value)
{
    if (!preferences_)
        return;
    preferences_->setValue(key, value);
    // Written through at once: a crash right after sign-in must not lose the session.
    if (!preferences::writeThrough(*preferences_))
        addStoreWarning(preferences::unwritableWarning(preferences_->fileName()));
}

AppCtrl *AppCtrlForeign::create(QQmlEngine *, QJSEngine *)
{
    AppCtrl *ctrl = Registry::find<AppCtrl>();
    if (ctrl)
        QJSEngine::setObjectOwnership(ctrl, QJSEngine::CppOwnership);
    return ctrl;
}
