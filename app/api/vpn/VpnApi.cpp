/*
 * Static front for the tunnel host. Each call builds a MethodChannel on the current messenger,
 * awaits one MethodResult and sorts it three ways: a host error, which is handled per method; an
 * answer of the expected type; or anything else, which unexpected() turns into a failed Result.
 * Settings that outlive calls (messenger, proxy and whole-machine flags, adapter source,
 * statistics listener) sit in function-local statics, so they exist from first use whatever the
 * order of static initialisation. The adapter search joins the operating system's interface list
 * with one host check per adapter, in list order.
 */
#include "api/vpn/VpnApi.h"

#include "api/vpn/StatListener.h"

#include "tarnfly/Log.h"
#include "tarnfly/Settings.h"
#include "tarnfly/channel/EventChannel.h"
#include "tarnfly/channel/MethodChannel.h"

#include <QCoreApplication>
#include <QNetworkInterface>
#include <QPointer>

#include <memory>

// Every log line written here goes under this category, so it can be turned on or off as one.
Q_LOGGING_CATEGORY(lcVpnApi, "app.vpnapi")

using tarnfly::channel::BinaryMessenger;
using tarnfly::channel::EventChannel;
using tarnfly::channel::MethodChannel;
using tarnfly::channel::MethodResult;

namespace {

// Both channel names are matched as exact text, so a call on any other name reaches no handler.
const QString kMethodChannel = QStringLiteral("speed.tarnfly.io/vpn");
const QString kEventChannel = QStringLiteral("speed.tarnfly.io/vpnstatus");
// The two failure texts getInternetAdapter ends with: one when nothing qualified, one when the
// listing or a check broke.
const QString kNoAdapter = QStringLiteral("No network adapter found for the Internet!");
const QString kAdapterError = QStringLiteral("getInternetAdapter Error");
// Used both as a log line and as the text of results ("status" answers it, callBool fails with
// it).
const QString kError = QStringLiteral("error");

// Channel awaiters are named before co_await rather than awaited as temporaries:
// g++ 12 mishandles temporaries with non-trivial members inside co_await expressions.

QPointer<BinaryMessenger> &messengerRef()
{
    // A QPointer reads as nullptr once the messenger object is destroyed, so messenger() never
    // hands out a dangling pointer.
    static QPointer<BinaryMessenger> messenger;
    return messenger;
}

VpnApi::AdapterSource &adapterSourceRef()
{
    // Empty until setAdapterSource is called; getNetworkAdapters falls back to systemAdapters
    // while it stays empty.
    static VpnApi::AdapterSource source;
    return source;
}

bool &systemProxyRef()
{
    static bool on = true;
    return on;
}

std::pair<bool, bool> &wholeMachineRef()
{
    // first is the whole-machine flag, second the kill switch; setWholeMachine keeps second true
    // only while first is true.
    static std::pair<bool, bool> onAndKillSwitch{false, false};
    return onAndKillSwitch;
}

QPointer<StatListener> &listenerRef()
{
    // nullptr until registerStatNotify creates the listener, and again if that object is ever
    // destroyed.
    static QPointer<StatListener> listener;
    return listener;
}

// Compares exact type ids without conversion: a qint64 answer of 1 does not pass as Bool, and an
// Int does not pass as LongLong.
bool isType(const QVariant &v, QMetaType::Type type) { return v.metaType().id() == type; }

// Why a call that the host did not answer with an error still failed.
QString unexpected(const QString &method, const MethodResult &r)
{
    // Checked in this order so a host error carries its code and message; a success of the wrong
    // type names the type it had, for example "status: unexpected answer of type bool".
    if (r.isNotImplemented())
        return QStringLiteral("%1: not implemented by the host").arg(method);
    if (r.isError())
        return QStringLiteral("%1: %2 %3").arg(method, r.errorCode, r.errorMessage);
    return QStringLiteral("%1: unexpected answer of type %2")
        .arg(method, QString::fromLatin1(r.value.isValid() ? r.value.typeName() : "null"));
}

// The text an answer is logged as; an absent answer shows as "null".
QString answerText(const QVariant &v) { return v.isValid() ? v.toString() : QStringLiteral("null"); }

// An error the host answered with, as opposed to a call this side could not send or an
// answer it could not decode (those are failures of the call, not the host's word).
bool isHostError(const MethodResult &r)
{
    // The three excluded codes come from this side of the channel, so calls failing with them go
    // to unexpected() and fail instead of being treated as the host's answer.
    return r.isError() && r.errorCode != QLatin1String("decode_error")
        && r.errorCode != QLatin1String("no_messenger") && r.errorCode != QLatin1String("encode_error");
}

// The shared shape of "open" and "close": a text or nothing back, logged; a host error
// is logged as "error" and is not a failure (the status events tell the outcome).
QCoro::Task<Result<VpnApi::Done>> callLogged(QString method, QVariant arguments)
{
    // A fresh channel per call picks up whichever messenger is set at that moment.
    MethodChannel channel(VpnApi::messenger(), kMethodChannel);
    auto call = channel.invoke(method, arguments);
    const MethodResult r = co_await call;
    // A host error still completes as success: "open" and "close" report their outcome through the
    // status events.
    if (isHostError(r)) {
        qCInfo(lcVpnApi).noquote() << kError;
        co_return Result<VpnApi::Done>::success({});
    }
    // A null answer or a text passes; any other type, a bool for example, fails with its type
    // named.
    if (r.isSuccess() && (!r.value.isValid() || isType(r.value, QMetaType::QString))) {
        qCInfo(lcVpnApi).noquote() << answerText(r.value);
        co_return Result<VpnApi::Done>::success({});
    }
    co_return Result<VpnApi::Done>::failure(unexpected(method, r));
}

// A boolean that must be present; a host error is logged and fails with "error".
QCoro::Task<Result<bool>> callBool(QString method, QVariant arguments, QString errorLog)
{
    MethodChannel channel(VpnApi::messenger(), kMethodChannel);
    auto call = channel.invoke(method, arguments);
    const MethodResult r = co_await call;
    // Unlike callLogged, a host error fails here, with the plain text "error"; the caller's
    // errorLog is only logged.
    if (isHostError(r)) {
        qCCritical(lcVpnApi).noquote() << errorLog;
        co_return Result<bool>::failure(kError);
    }
    // The answer must be a true Bool; a null answer or a 0/1 integer fails through unexpected().
    if (r.isSuccess() && isType(r.value, QMetaType::Bool))
        co_return Result<bool>::success(r.value.toBool());
    co_return Result<bool>::failure(unexpected(method, r));
}

} // namespace

void VpnApi::setMessenger(BinaryMessenger *messenger) { messengerRef() = messenger; }

BinaryMessenger *VpnApi::messenger() { return messengerRef().data(); }

void VpnApi::setSystemProxy(bool on) { systemProxyRef() = on; }

bool VpnApi::systemProxy() { return systemProxyRef(); }

// A kill switch asked for with on false is dropped, so "kill_switch" is never sent true without
// "whole_machine".
void VpnApi::setWholeMachine(bool on, bool killSwitch) { wholeMachineRef() = {on, on && killSwitch}; }

bool VpnApi::wholeMachine() { return wholeMachineRef().first; }

QCoro::Task<Result<VpnApi::Done>> VpnApi::open(QString config)
{
    const QString method = QStringLiteral("open");
    // The flags are read when open runs, so a change after an open takes effect only with the next
    // open.
    const QVariantMap arguments{{QStringLiteral("config"), config},
                                {QStringLiteral("system_proxy"), systemProxyRef()},
                                {QStringLiteral("whole_machine"), wholeMachineRef().first},
                                {QStringLiteral("kill_switch"), wholeMachineRef().second}};
    co_return co_await callLogged(method, arguments);
}

QCoro::Task<Result<VpnApi::Done>> VpnApi::close()
{
    const QString method = QStringLiteral("close");
    co_return co_await callLogged(method, QVariant());
}

QCoro::Task<Result<QString>> VpnApi::lastFailure()
{
    const QString method = QStringLiteral("last_failure");
    MethodChannel channel(messenger(), kMethodChannel);
    auto call = channel.invoke(method);
    const MethodResult r = co_await call;
    // Only a map whose "reason" is text counts; an empty reason is still success and means nothing
    // failed. A missing or non-text reason fails, and the failure names the answer's type as
    // QVariantMap.
    if (r.isSuccess() && isType(r.value, QMetaType::QVariantMap)) {
        const QVariantMap answer = r.value.toMap();
        const QVariant reason = answer.value(QStringLiteral("reason"));
        if (isType(reason, QMetaType::QString)) {
            const QString detail = answer.value(QStringLiteral("detail")).toString();
            // "detail" is optional and is only logged; the caller gets the reason code alone.
            if (!detail.isEmpty())
                qCInfo(lcVpnApi).noquote() << "the host says the tunnel did not come up: " + detail;
            co_return Result<QString>::success(reason.toString());
        }
    }
    co_return Result<QString>::failure(unexpected(method, r));
}

QCoro::Task<Result<std::optional<quint16>>> VpnApi::statSource()
{
    using R = Result<std::optional<quint16>>;
    const QString method = QStringLiteral("stat_source");
    MethodChannel channel(messenger(), kMethodChannel);
    auto call = channel.invoke(method);
    const MethodResult r = co_await call;
    if (r.isSuccess() && isType(r.value, QMetaType::QVariantMap)) {
        const QVariant port = r.value.toMap().value(QStringLiteral("port"));
        // A map without "port" (or with a null one) means the tunnel named no source port: success
        // with no value.
        if (!port.isValid())
            co_return R::success(std::nullopt);
        bool ok = false;
        const int number = port.toInt(&ok);
        // Only integer types in 1..65535 pass: 1090 gives 1090, while 0, 70000 or a double 1090.0
        // fail. toInt also clears ok for a LongLong beyond int range.
        if ((isType(port, QMetaType::Int) || isType(port, QMetaType::LongLong)) && ok && number > 0 && number < 65536)
            co_return R::success(quint16(number));
    }
    co_return R::failure(unexpected(method, r));
}

QCoro::Task<Result<QString>> VpnApi::status()
{
    const QString method = QStringLiteral("status");
    MethodChannel channel(messenger(), kMethodChannel);
    auto call = channel.invoke(method);
    const MethodResult r = co_await call;
    // A host error becomes the status text "error" rather than a failure, so callers can show it
    // like any other status.
    if (isHostError(r))
        co_return Result<QString>::success(kError);
    if (r.isSuccess() && isType(r.value, QMetaType::QString))
        co_return Result<QString>::success(r.value.toString());
    co_return Result<QString>::failure(unexpected(method, r));
}

QCoro::Task<Result<VpnApi::Done>> VpnApi::exitApp()
{
    const QString method = QStringLiteral("exit_app");
    MethodChannel channel(messenger(), kMethodChannel);
    auto call = channel.invoke(method);
    const MethodResult r = co_await call;
    if (isHostError(r)) {
        qCCritical(lcVpnApi).noquote() << "exit_app error";
        co_return Result<Done>::success({});
    }
    // Besides an absent answer, only a 64-bit integer is accepted as the host's reply.
    if (r.isSuccess() && (!r.value.isValid() || isType(r.value, QMetaType::LongLong)))
        co_return Result<Done>::success({});
    co_return Result<Done>::failure(unexpected(method, r));
}

QCoro::Task<Result<bool>> VpnApi::openUrl(QString url)
{
    const QString method = QStringLiteral("open_url");
    const QString errorLog = QStringLiteral("openUrl error");
    const QVariantMap arguments{{QStringLiteral("url"), url}};
    co_return co_await callBool(method, arguments, errorLog);
}

QCoro::Task<Result<bool>> VpnApi::checkIsInternet(QString ip)
{
    const QString method = QStringLiteral("check_is_internet");
    const QString errorLog = QStringLiteral("checkIsInternet error");
    const QVariantMap arguments{{QStringLiteral("ip"), ip}};
    co_return co_await callBool(method, arguments, errorLog);
}

void VpnApi::registerStatusNotify(StatusCallback callback)
{
    // The callback is captured by value; an empty one turns each event into a no-op instead of a
    // call on an empty function.
    EventChannel(messenger(), kEventChannel).listen([callback](const QVariant &event) {
        if (callback)
            callback(event);
    });
}

Result<QList<NetworkAdapter>> VpnApi::systemAdapters()
{
    QList<NetworkAdapter> adapters;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    // Interfaces keep the operating system's order, which is the order getInternetAdapter checks
    // them in.
    for (const QNetworkInterface &iface : interfaces) {
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            const QHostAddress address = entry.ip();
            // Skipped addresses do not end the interface: the loop goes on to its next address.
            if (address.isNull() || address.isLoopback() || address.isLinkLocal())
                continue;
            // Addresses without the interface's scope suffix: "fd00::2", not "fd00::2%eth0".
            QHostAddress plain = address;
            // Clearing the scope id drops the "%eth0" part that toString would otherwise add to
            // scoped IPv6 addresses.
            plain.setScopeId(QString());
            adapters.append(NetworkAdapter{iface.name(), plain.toString()});
            // Only the first usable address of an interface is kept; one with none is left out of
            // the list.
            break;
        }
    }
    return Result<QList<NetworkAdapter>>::success(adapters);
}

void VpnApi::setAdapterSource(AdapterSource source) { adapterSourceRef() = std::move(source); }

QCoro::Task<Result<QList<NetworkAdapter>>> VpnApi::getNetworkAdapters()
{
    const AdapterSource &source = adapterSourceRef();
    // The source runs at once and synchronously; the task only carries its result.
    co_return source ? source() : systemAdapters();
}

QCoro::Task<Result<NetworkAdapter>> VpnApi::getInternetAdapter()
{
    // A failed listing is logged with its own text but reported only as the generic adapter error.
    const Result<QList<NetworkAdapter>> adapters = co_await getNetworkAdapters();
    if (!adapters) {
        qCCritical(lcVpnApi).noquote() << adapters.error();
        co_return Result<NetworkAdapter>::failure(kAdapterError);
    }
    for (const NetworkAdapter &adapter : adapters.value()) {
        // An adapter without an address ends the whole search instead of being skipped.
        if (!adapter.ip) {
            qCCritical(lcVpnApi).noquote() << "network adapter" << adapter.name.value_or(QString()) << "has no address";
            co_return Result<NetworkAdapter>::failure(kAdapterError);
        }
        // Checks run one after another, one host round trip each, and stop at the first adapter
        // that qualifies.
        const Result<bool> isInternet = co_await checkIsInternet(*adapter.ip);
        if (!isInternet) {
            // One failed check ends the search: asking the next adapter could pick the
            // wrong way out while the host is in trouble.
            qCCritical(lcVpnApi).noquote() << isInternet.error();
            co_return Result<NetworkAdapter>::failure(kAdapterError);
        }
        if (isInternet.value() && *adapter.ip != QLatin1String("0.0.0.0"))
            co_return Result<NetworkAdapter>::success(adapter);
    }
    // Reached on an empty list or when no adapter was confirmed.
    co_return Result<NetworkAdapter>::failure(kNoAdapter);
}

Result<VpnApi::Done> VpnApi::registerStatNotify(StatCallback callback)
{
    QPointer<StatListener> &listener = listenerRef();
    // Deleting a nullptr does nothing, so the first call goes straight on; later calls remove the
    // previous listener before the new one tries the port.
    delete listener.data();
    // Parented to the application object, which owns it from here on.
    listener = new StatListener(std::move(callback), QCoreApplication::instance());
    if (!listener->listen(QHostAddress(QHostAddress::LocalHost), tarnfly::Settings::current().statPort))
        return Result<Done>::failure(listener->errorText());
    return Result<Done>::success(Done{});
}

StatListener *VpnApi::statListener() { return listenerRef().data(); }
