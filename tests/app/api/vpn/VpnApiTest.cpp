/*
 * Drives VpnApi's static calls against a scripted host end of an in-process messenger pair. It
 * checks what reaches the host, what the caller gets back and what is logged in one category.
 * SetUp pairs two LocalMessenger ends, hands one to VpnApi, and installs a method handler on the
 * other that records every call and replies as the fixture's answer function decides. Table rows
 * cover each method's rule for values, host errors, wrong types and missing implementations; other
 * tests cover the settings open carries, the status event stream, the real adapter listing and the
 * internet-adapter search. TearDown clears VpnApi's static state so nothing leaks between tests.
 */
#include "LogCapture.h"
#include "TestSupport.h"

#include "api/vpn/VpnApi.h"

#include "tarnfly/channel/EventChannel.h"
#include "tarnfly/channel/MethodChannel.h"

#include <QNetworkInterface>

#include <gtest/gtest.h>

#include <functional>

using namespace tarnfly::channel;
using testsupport::run;
using testsupport::waitUntil;

namespace {

// The only category whose captured lines the tests compare, so logging elsewhere does not disturb
// them.
const QString kCategory = QStringLiteral("app.vpnapi");

// How the fake host answers one call.
struct Answer {
    // Value replies with the value, and a null QVariant stands for an absent answer. Error replies
    // with a fixed code and message. NotImplemented tells the caller the host has no such method.
    enum Kind { Value, Error, NotImplemented } kind = Value;
    QVariant value;
    static Answer of(QVariant v) { return {Value, std::move(v)}; }
    static Answer error() { return {Error, {}}; }
    static Answer notImplemented() { return {NotImplemented, {}}; }
};

// The real channels between the app's end and a host end that the test scripts.
class VpnApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two connected ends: ui is the one the app's API talks through, host is the one this test
        // scripts.
        std::tie(ui, host) = LocalMessenger::createPair();
        // VpnApi holds the messenger in static state, so it is set before any call and cleared
        // again in TearDown.
        VpnApi::setMessenger(ui.get());
        // The handler is bound to this channel name; VpnApi must call on the same name for any
        // call to be recorded and answered.
        MethodChannel(host.get(), QStringLiteral("speed.tarnfly.io/vpn"))
            .setMethodCallHandler([this](const MethodCall &call, MethodReply reply) {
                // Each call is recorded before it is answered, so the number of calls can be
                // checked even when the answer is an error.
                calls.append({call.method, call.arguments});
                // With no answer function set by the test, every call gets not-implemented.
                const Answer a = answer ? answer(call) : Answer::notImplemented();
                switch (a.kind) {
                case Answer::Value: reply.success(a.value); break;
                // Every host error carries the same code and message; the rows show how each
                // operation treats it.
                case Answer::Error: reply.error(QStringLiteral("failed"), QStringLiteral("host says no")); break;
                case Answer::NotImplemented: reply.notImplemented(); break;
                }
            });
    }
    void TearDown() override
    {
        // Undoes AdapterSearch's replacement of the adapter listing, which would otherwise outlive
        // the test in VpnApi's static state.
        VpnApi::setAdapterSource({});
        VpnApi::setMessenger(nullptr);
    }

    // Collects log messages during the test so their category and message type can be checked.
    LogCapture logs;
    std::unique_ptr<LocalMessenger> ui, host;
    // The per-test script for the host's reply; it sees each MethodCall and can answer by method
    // or argument.
    std::function<Answer(const MethodCall &)> answer;
    // The method name and arguments of each call, in arrival order.
    QList<QPair<QString, QVariant>> calls;
};

// One row: an operation, what the host answers, what the caller gets and what is logged.
struct CallCase {
    const char *name;
    // Built by op() so the different result types of the VpnApi calls fit one column.
    std::function<QCoro::Task<QString>()> call; // the outcome summarised as text
    const char *method;
    QVariant arguments;
    Answer answer;
    QString outcome;                      // "ok", "ok:<value>", "fail:error", "fail:other"
    std::optional<QtMsgType> logType;     // the one line expected in the category, if any
    QString logLine;
};

// Reduces a Result to the table's outcome text. A failure whose error text is exactly "error"
// gives fail:error, and any other failure gives fail:other. A QString value is appended after
// "ok:", a bool gives ok:true or ok:false, and any other type gives plain ok. For example, a
// failed Result<bool> with the error "timeout" gives fail:other.
template <typename T>
QString summary(const Result<T> &r)
{
    if (!r)
        return r.error() == QLatin1String("error") ? QStringLiteral("fail:error") : QStringLiteral("fail:other");
    if constexpr (std::is_same_v<T, QString>)
        return QStringLiteral("ok:") + r.value();
    else if constexpr (std::is_same_v<T, bool>)
        return r.value() ? QStringLiteral("ok:true") : QStringLiteral("ok:false");
    else
        return QStringLiteral("ok");
}

template <typename F>
std::function<QCoro::Task<QString>()> op(F f)
{
    // The coroutine awaits the API call and returns only its summary, which erases the result
    // type.
    return [f]() -> QCoro::Task<QString> { co_return summary(co_await f()); };
}

// The config given to open; the host must receive it unchanged under the "config" key.
const QString kConfig = QStringLiteral(R"({"password":"p","udp":"true"})");
// What open must send with the default settings: system proxy on, whole machine and kill switch
// off. The tests that change these settings restore them to this state.
const QVariantMap kOpenArgs{{QStringLiteral("config"), kConfig},
                            {QStringLiteral("system_proxy"), true},
                            {QStringLiteral("whole_machine"), false},
                            {QStringLiteral("kill_switch"), false}};
// The argument map open_url must send for the URL urlOp passes.
const QVariantMap kUrlArgs{{QStringLiteral("url"), QStringLiteral("https://127.0.0.1/terms")}};
// The argument map check_is_internet must send for the address checkOp passes.
const QVariantMap kIpArgs{{QStringLiteral("ip"), QStringLiteral("127.0.3.9")}};

// One op per API call, each with fixed inputs that match the expected argument maps above.
const auto openOp = op([] { return VpnApi::open(kConfig); });
const auto closeOp = op([] { return VpnApi::close(); });
const auto statusOp = op([] { return VpnApi::status(); });
const auto exitOp = op([] { return VpnApi::exitApp(); });
const auto urlOp = op([] { return VpnApi::openUrl(QStringLiteral("https://127.0.0.1/terms")); });
const auto checkOp = op([] { return VpnApi::checkIsInternet(QStringLiteral("127.0.3.9")); });

// Fixture with a CallCase parameter, so each row runs on fresh channels.
class ChannelCall : public VpnApiTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(ChannelCall, SendsTheMethodAndTreatsTheAnswerByItsRule)
{
    const CallCase &c = GetParam();
    // Every call in this row gets the row's answer.
    answer = [&](const MethodCall &) { return c.answer; };
    // run drives the coroutine to completion before the host's records are checked.
    EXPECT_EQ(run(c.call()), c.outcome);
    // Exactly one host call per operation: no retry after an error or an unexpected type.
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].first, QString::fromLatin1(c.method));
    EXPECT_EQ(calls[0].second, c.arguments);
    // If the row expects a log line, it must be the only line in the category and must have the
    // expected message type. If the row expects none, the category must stay empty.
    const QStringList lines = logs.messages(kCategory);
    if (c.logType) {
        EXPECT_EQ(lines, QStringList{c.logLine});
        EXPECT_EQ(logs.messages(kCategory, *c.logType), QStringList{c.logLine});
    } else {
        EXPECT_TRUE(lines.isEmpty()) << lines.join('|').toStdString();
    }
}

// A default QVariant: as an answer it is an absent reply value, and as arguments it means the call
// was sent with none.
const QVariant kNull;

// The rows set out each method's rule. open and close succeed on any answer, including a host
// error, and log it at info level ("null" for an absent value), but fail on another type or on
// not-implemented. status passes text through and even reports a host error as the text "error".
// exit_app accepts an absent or integer answer and logs a host error as critical while still
// succeeding. open_url and check_is_internet need a bool and fail with "error" on a host error.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelCall,
    ::testing::Values(
        CallCase{"open_absent_answer", openOp, "open", kOpenArgs, Answer::of(kNull), "ok", QtInfoMsg, "null"},
        CallCase{"open_text", openOp, "open", kOpenArgs, Answer::of(QString("started")), "ok", QtInfoMsg, "started"},
        CallCase{"open_host_error", openOp, "open", kOpenArgs, Answer::error(), "ok", QtInfoMsg, "error"},
        CallCase{"open_wrong_type", openOp, "open", kOpenArgs, Answer::of(qint64(1)), "fail:other", {}, {}},
        CallCase{"open_not_implemented", openOp, "open", kOpenArgs, Answer::notImplemented(), "fail:other", {}, {}},
        CallCase{"close_absent_answer", closeOp, "close", kNull, Answer::of(kNull), "ok", QtInfoMsg, "null"},
        CallCase{"close_host_error", closeOp, "close", kNull, Answer::error(), "ok", QtInfoMsg, "error"},
        CallCase{"close_wrong_type", closeOp, "close", kNull, Answer::of(true), "fail:other", {}, {}},
        CallCase{"status_text", statusOp, "status", kNull, Answer::of(QString("opened")), "ok:opened", {}, {}},
        CallCase{"status_host_error", statusOp, "status", kNull, Answer::error(), "ok:error", {}, {}},
        CallCase{"status_absent", statusOp, "status", kNull, Answer::of(kNull), "fail:other", {}, {}},
        CallCase{"status_wrong_type", statusOp, "status", kNull, Answer::of(true), "fail:other", {}, {}},
        CallCase{"status_not_implemented", statusOp, "status", kNull, Answer::notImplemented(), "fail:other", {}, {}},
        CallCase{"exit_absent", exitOp, "exit_app", kNull, Answer::of(kNull), "ok", {}, {}},
        CallCase{"exit_integer", exitOp, "exit_app", kNull, Answer::of(qint64(0)), "ok", {}, {}},
        CallCase{"exit_host_error", exitOp, "exit_app", kNull, Answer::error(), "ok", QtCriticalMsg, "exit_app error"},
        CallCase{"exit_wrong_type", exitOp, "exit_app", kNull, Answer::of(QString("0")), "fail:other", {}, {}},
        CallCase{"url_true", urlOp, "open_url", kUrlArgs, Answer::of(true), "ok:true", {}, {}},
        CallCase{"url_false", urlOp, "open_url", kUrlArgs, Answer::of(false), "ok:false", {}, {}},
        CallCase{"url_host_error", urlOp, "open_url", kUrlArgs, Answer::error(), "fail:error", QtCriticalMsg,
                 "openUrl error"},
        CallCase{"url_absent", urlOp, "open_url", kUrlArgs, Answer::of(kNull), "fail:other", {}, {}},
        CallCase{"check_true", checkOp, "check_is_internet", kIpArgs, Answer::of(true), "ok:true", {}, {}},
        CallCase{"check_host_error", checkOp, "check_is_internet", kIpArgs, Answer::error(), "fail:error",
                 QtCriticalMsg, "checkIsInternet error"},
        CallCase{"check_wrong_type", checkOp, "check_is_internet", kIpArgs, Answer::of(qint64(1)), "fail:other", {},
                 {}}),
    [](const ::testing::TestParamInfo<CallCase> &info) { return std::string(info.param.name); });

TEST_F(VpnApiTest, OpenCarriesTheSystemProxySettingAsItIsAtTheCall)
{
    // The host leaves the desktop alone unless "open" says true; a switched-off setting
    // must reach it as false, and switching back must too.
    answer = [](const MethodCall &) { return Answer::of(QString("started")); };
    // False first, so a setting stuck at the default true fails on the first pass.
    for (const bool on : {false, true}) {
        VpnApi::setSystemProxy(on);
        run(VpnApi::open(kConfig));
        ASSERT_FALSE(calls.isEmpty());
        // Reads only the last call, so each pass checks the open sent after its own setting.
        EXPECT_EQ(calls.last().second.toMap().value(QStringLiteral("system_proxy")), QVariant(on)) << on;
    }
    // Restores the default that kOpenArgs expects, since the setting lives in static state.
    VpnApi::setSystemProxy(true);
}

TEST_F(VpnApiTest, OpenCarriesWholeMachineAndKillSwitchAsTheyAreAtTheCall)
{
    answer = [](const MethodCall &) { return Answer::of(QString("started")); };
    // (whole machine, kill switch) set -> sent; the kill switch never goes without the
    // whole machine.
    const struct {
        bool whole, kill, sentWhole, sentKill;
    } cases[] = {{true, true, true, true}, {true, false, true, false}, {false, true, false, false}, {false, false, false, false}};
    for (const auto &c : cases) {
        VpnApi::setWholeMachine(c.whole, c.kill);
        run(VpnApi::open(kConfig));
        ASSERT_FALSE(calls.isEmpty());
        const QVariantMap sent = calls.last().second.toMap();
        EXPECT_EQ(sent.value(QStringLiteral("whole_machine")), QVariant(c.sentWhole)) << c.whole << c.kill;
        EXPECT_EQ(sent.value(QStringLiteral("kill_switch")), QVariant(c.sentKill)) << c.whole << c.kill;
    }
    // Puts both switches back off, as kOpenArgs expects, since they persist across tests.
    VpnApi::setWholeMachine(false, false);
}

TEST_F(VpnApiTest, CallsWithoutAMessengerFailInsteadOfReportingAHostError)
{
    // With the messenger cleared after SetUp, status must fail, not come back as the "error" text
    // that a host error produces.
    VpnApi::setMessenger(nullptr);
    const Result<QString> status = run(VpnApi::status());
    EXPECT_FALSE(status.ok());
}

TEST_F(VpnApiTest, StatusEventsReachTheCallbackUnchangedAndInOrder)
{
    // The host end's sink. It exists only after the app subscribes, hence optional.
    std::optional<EventSink> sink;
    EventChannel(host.get(), QStringLiteral("speed.tarnfly.io/vpnstatus"))
        .setStreamHandler([&](const QVariant &, const EventSink &s) {
            sink.emplace(s);
            return QString();
        });
    QVariantList events;
    // Registering the callback is what subscribes; the sink shows up asynchronously, hence the
    // wait.
    VpnApi::registerStatusNotify([&](const QVariant &e) { events.append(e); });
    ASSERT_TRUE(waitUntil([&] { return sink.has_value(); }));
    // Mixed types, including an integer, show that events are neither converted nor filtered.
    const QVariantList sent{QString("opening"), QString("opened"), qint64(7), QString("closed")};
    for (const QVariant &e : sent)
        sink->success(e);
    ASSERT_TRUE(waitUntil([&] { return events.size() == sent.size(); }));
    EXPECT_EQ(events, sent);
    // The integer must keep its 64-bit type, not just compare equal.
    EXPECT_EQ(events[2].metaType().id(), QMetaType::LongLong);
}

TEST_F(VpnApiTest, ListsRealInterfacesWithoutLoopbackOrLinkLocal)
{
    // No adapter source is set here, so the listing comes from the machine's real interfaces.
    const Result<QList<NetworkAdapter>> adapters = run(VpnApi::getNetworkAdapters());
    ASSERT_TRUE(adapters.ok());
    // Which interfaces have an address other than loopback and link-local, in the
    // system's order: exactly those are listed, once each.
    QStringList expectedNames;
    // Builds the expected names from Qt directly. An interface counts when any of its addresses is
    // neither loopback nor link-local, and the break keeps each name once.
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces())
        for (const QNetworkAddressEntry &e : iface.addressEntries())
            if (!e.ip().isLoopback() && !e.ip().isLinkLocal()) {
                expectedNames << iface.name();
                break;
            }
    QStringList names;
    for (const NetworkAdapter &a : adapters.value()) {
        // Every listed adapter must have both optional fields present.
        ASSERT_TRUE(a.name && a.ip);
        names << *a.name;
        const QHostAddress ip(*a.ip);
        EXPECT_FALSE(ip.isNull()) << a.ip->toStdString();
        EXPECT_FALSE(ip.isLoopback()) << a.ip->toStdString();
        EXPECT_FALSE(ip.isLinkLocal()) << a.ip->toStdString();
        // A scoped address would carry a suffix after '%'; the listed text must be the bare
        // address.
        EXPECT_FALSE(a.ip->contains('%')) << a.ip->toStdString();
        // The address is one the interface really has.
        bool found = false;
        // Checks the address against the named interface's own entries.
        for (const QNetworkAddressEntry &e : QNetworkInterface::interfaceFromName(*a.name).addressEntries())
            found = found || e.ip().isEqual(ip);
        EXPECT_TRUE(found) << a.ip->toStdString();
    }
    // The same names in the same order as Qt's listing.
    EXPECT_EQ(names, expectedNames);
    EXPECT_FALSE(names.contains(QStringLiteral("lo")));
}

TEST_F(VpnApiTest, InternetAdapterFromTheRealListingIsTheOneTheHostConfirms)
{
    // The real listing, so the expected number of checks depends on the machine.
    const QList<NetworkAdapter> real = run(VpnApi::getNetworkAdapters()).value();
    if (real.isEmpty())
        GTEST_SKIP() << "this machine has no interface besides loopback";
    // Only the last one is the way out; every adapter before it is asked first.
    answer = [&](const MethodCall &call) { return Answer::of(call.argument("ip") == real.last().ip); };
    const Result<NetworkAdapter> found = run(VpnApi::getInternetAdapter());
    ASSERT_TRUE(found.ok()) << found.error().toStdString();
    EXPECT_EQ(found.value(), real.last());
    // One check per adapter: the search asks each one in order and stops at the confirmed last
    // one.
    EXPECT_EQ(calls.size(), real.size());
}

struct SearchCase {
    const char *name;
    std::optional<QList<NetworkAdapter>> adapters;  // nullopt: the listing fails
    QMap<QString, Answer> answers;                  // by ip; missing: false
    QString expected;                               // the adapter's name, or the failure text
    // The addresses sent to check_is_internet, in order.
    QStringList asked;
};

class AdapterSearch : public VpnApiTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(AdapterSearch, PicksTheFirstConfirmedAdapterOrFailsWithItsText)
{
    const SearchCase &c = GetParam();
    // Replaces the real listing with the row's list, or with a failure when the row has none;
    // TearDown restores the default.
    VpnApi::setAdapterSource([&]() {
        return c.adapters ? Result<QList<NetworkAdapter>>::success(*c.adapters)
                          : Result<QList<NetworkAdapter>>::failure(QStringLiteral("listing failed"));
    });
    answer = [&](const MethodCall &call) {
        EXPECT_EQ(call.method, QStringLiteral("check_is_internet"));
        // An address with no entry in the row is answered false.
        return c.answers.value(call.argument("ip").value_or(QString()), Answer::of(false));
    };
    const Result<NetworkAdapter> r = run(VpnApi::getInternetAdapter());
    // One expected string covers both outcomes: the chosen adapter's name, or the failure text.
    EXPECT_EQ(r.ok() ? r.value().name.value_or(QString()) : r.error(), c.expected);
    QStringList asked;
    for (const auto &call : calls)
        asked << call.second.toMap().value("ip").toString();
    EXPECT_EQ(asked, c.asked);
    // A search error must also be logged as critical; the not-found failure has no such check.
    if (c.expected == QLatin1String("getInternetAdapter Error")) {
        EXPECT_FALSE(logs.messages(kCategory, QtCriticalMsg).isEmpty());
    }
}

NetworkAdapter adapter(const char *name, std::optional<QString> ip) { return {QString::fromLatin1(name), ip}; }

// The two failure texts: no adapter confirmed, and a step of the search that failed.
const QString kNoAdapter = QStringLiteral("No network adapter found for the Internet!");
const QString kSearchError = QStringLiteral("getInternetAdapter Error");

// The rows set out the search rule. Adapters are checked in listing order and the first confirmed
// one wins. An all-zero address is asked about but never chosen, even when confirmed. If none is
// confirmed, the result is kNoAdapter. A host error, a not-implemented check, an adapter without
// an address (which stops the search before anyone is asked), or a failed listing each give
// kSearchError.
INSTANTIATE_TEST_SUITE_P(
    Table, AdapterSearch,
    ::testing::Values(
        SearchCase{"first_confirmed_wins",
                   QList{adapter("a", "127.0.3.11"), adapter("b", "127.0.3.12")},
                   {{"127.0.3.11", Answer::of(true)}, {"127.0.3.12", Answer::of(true)}}, "a", {"127.0.3.11"}},
        SearchCase{"unconfirmed_skipped",
                   QList{adapter("a", "127.0.3.11"), adapter("b", "127.0.3.12")},
                   {{"127.0.3.12", Answer::of(true)}}, "b", {"127.0.3.11", "127.0.3.12"}},
        SearchCase{"zero_address_confirmed_but_skipped",
                   QList{adapter("any", "0.0.0.0"), adapter("b", "127.0.3.12")},
                   {{"0.0.0.0", Answer::of(true)}, {"127.0.3.12", Answer::of(true)}}, "b",
                   {"0.0.0.0", "127.0.3.12"}},
        SearchCase{"no_adapters_asks_nothing", QList<NetworkAdapter>{}, {}, kNoAdapter, {}},
        SearchCase{"none_confirmed", QList{adapter("a", "127.0.3.11"), adapter("b", "127.0.3.12")}, {}, kNoAdapter,
                   {"127.0.3.11", "127.0.3.12"}},
        SearchCase{"only_zero_address", QList{adapter("any", "0.0.0.0")}, {{"0.0.0.0", Answer::of(true)}},
                   kNoAdapter, {"0.0.0.0"}},
        SearchCase{"failed_check_stops_the_search",
                   QList{adapter("a", "127.0.3.11"), adapter("b", "127.0.3.12")},
                   {{"127.0.3.11", Answer::error()}, {"127.0.3.12", Answer::of(true)}}, kSearchError,
                   {"127.0.3.11"}},
        SearchCase{"unanswered_check_stops_the_search", QList{adapter("a", "127.0.3.11")},
                   {{"127.0.3.11", Answer::notImplemented()}}, kSearchError, {"127.0.3.11"}},
        SearchCase{"absent_address_stops_the_search", QList{adapter("a", std::nullopt), adapter("b", "127.0.3.12")},
                   {{"127.0.3.12", Answer::of(true)}}, kSearchError, {}},
        SearchCase{"listing_fails", std::nullopt, {}, kSearchError, {}}),
    [](const ::testing::TestParamInfo<SearchCase> &info) { return std::string(info.param.name); });

} // namespace
