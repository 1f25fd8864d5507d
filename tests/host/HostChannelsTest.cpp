// The host's channel contract, driven from the user interface's end of a real messenger
// pair, with the bridge on the in-memory backend.
#include "HostHarness.h"
#include "TestSupport.h"

#include "tarnfly/channel/EventChannel.h"
#include "tarnfly/channel/MethodChannel.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnfly;
using namespace tarnfly::channel;
namespace TunnelStatus = base::platform::TunnelStatus;
using base::platform::memory::MemoryPlatform;

namespace {

// A machine whose only default route leaves through "eth0" holding 192.0.2.10.
class FakeNetwork final : public host::NetworkFacts {
public:
    QStringList defaultRouteInterfaces() const override { return {QStringLiteral("eth0")}; }
    QString interfaceOfAddress(const QString &address) const override
    {
        if (address == QLatin1String("192.0.2.10") || address == QLatin1String("0.0.0.0"))
            return QStringLiteral("eth0");
        if (address == QLatin1String("10.9.0.2"))
            return QStringLiteral("wg0");
        return {};
    }
};

// Each test gets a fresh HostHarness built on the fake network; tryNodes defaults to false, and
// only NodeTrial passes true, so the other tests see the link announced without a TCP trial of the
// node.
class HostChannelsTest : public ::testing::Test, protected testsupport::HostHarness {
protected:
    explicit HostChannelsTest(bool tryNodes = false) : HostHarness(std::make_shared<FakeNetwork>(), tryNodes) {}
    void SetUp() override
    {
        // The listener is attached before any call, so every status event the host sends lands in
        // events as text.
        EventChannel(ui.get(), QStringLiteral("speed.tarnfly.io/vpnstatus"))
            .listen([this](const QVariant &e) { events << e.toString(); });
        // Messages are delivered in order: once this answer is back, the host has the
        // subscription.
        call(QStringLiteral("status"));
    }

    // Sends one call on the method channel and spins the event loop until its reply arrives; if
    // none comes the failed EXPECT records it and notImplemented is returned, so the caller still
    // has a value to check.
    MethodResult call(const QString &method, const QVariant &args = {})
    {
        std::optional<MethodResult> result;
        MethodChannel(ui.get(), QStringLiteral("speed.tarnfly.io/vpn"))
            .invokeMethod(method, args, [&](MethodResult r) { result = std::move(r); });
        EXPECT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }));
        return result.value_or(MethodResult::notImplemented());
    }

    // Writes content into the harness's directory and returns the path, used as the rule file a
    // configuration names.
    QString aclSource(const QString &name, const QByteArray &content)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }

    // Builds the configuration text the app sends to "open": node address, port, password and
    // method at the top, the rule file path and stat address under client_settings; ordered_json
    // keeps the keys in this order in the dump.
    QString openConfig(const QString &aclPath)
    {
        nlohmann::ordered_json j = {{"server", "192.0.2.1"},
                                    {"server_port", 8388},
                                    {"password", "node-Secret-77"},
                                    {"method", "aes-256-cfb"},
                                    {"client_settings",
                                     {{"acl_file", aclPath.toStdString()}, {"stat_address", "127.0.0.1:1090"}}}};
        return QString::fromStdString(j.dump());
    }

    // Event texts in arrival order, filled by the listener set up in SetUp.
    QStringList events;
};

TEST_F(HostChannelsTest, OpenSetsTheTunnelsSystemProxySwitchOnlyWhenAskedWithTrue)
{
    // Opens in a row, as a user would between switching the setting: the switch beside
    // "ssr.json" follows each one, and a stale "on" never survives an open without it.
    const QString acl = aclSource(QStringLiteral("all.acl"), "[proxy_all]\n");
    // Only a boolean true turns the switch on: the text "true" and the number 1 are treated like
    // an absent value, and "true again" after "absent" shows an off in between does not stick.
    const struct {
        const char *name;
        QVariant value; // invalid: not sent
        bool on;
    } rows[] = {{"true", true, true},           {"absent", QVariant(), false}, {"true again", true, true},
                {"false", false, false},        {"text", QStringLiteral("true"), false},
                {"number", qint64(1), false}};
    // Each start leaves the fake tunnel at Disconnected, so every open in the loop begins from the
    // same state.
    platform->connection()->statusAfterStart = TunnelStatus::Disconnected;
    int opens = 0;
    for (const auto &row : rows) {
        QVariantMap args{{QStringLiteral("config"), openConfig(acl)}};
        if (row.value.isValid())
            args.insert(QStringLiteral("system_proxy"), row.value);
        const MethodResult r = call(QStringLiteral("open"), args);
        ASSERT_TRUE(r.isSuccess()) << row.name << ": " << r.errorMessage.toStdString();
        // The start runs its course before the next open, and before the fixture goes.
        ++opens;
        // open answers before its start has run, so the start count is polled; looking at the
        // files before this would race with the host writing them.
        ASSERT_TRUE(testsupport::waitUntil([&] { return platform->connection()->startCalls() == opens; })) << row.name;
        // The flag file sits in the container next to ssr.json and must exist exactly when this
        // row asked for the switch.
        QFile flag(containerFile(QStringLiteral("system-proxy")));
        EXPECT_EQ(flag.exists(), row.on) << row.name;
        if (row.on) {
            ASSERT_TRUE(flag.open(QIODevice::ReadOnly)) << row.name;
            EXPECT_EQ(flag.readAll().trimmed(), "on") << row.name;
        }
    }
}

TEST_F(HostChannelsTest, OpenWritesTheWholeMachineFileWhichReplacesTheSystemProxy)
{
    // Opens in a row: the tunnel's "whole-machine" file follows each one (the kill switch
    // only with the whole machine, only a boolean true counts), and the desktop's proxy is
    // never set beside it.
    const QString acl = aclSource(QStringLiteral("all.acl"), "[proxy_all]\n");
    // "kill switch alone" writes no file because the kill switch counts only together with the
    // whole machine, and the text "true" for whole_machine counts as not asked.
    const struct {
        const char *name;
        QVariant whole, kill; // invalid: not sent
        const char *file;     // the file's text; null: no file
        bool systemProxy;
    } rows[] = {{"whole, kill switch", true, true, "on\nkill_switch on\n", false},
                {"absent", QVariant(), QVariant(), nullptr, true},
                {"whole", true, false, "on\n", false},
                {"kill switch alone", false, true, nullptr, true},
                {"text", QStringLiteral("true"), true, nullptr, true}};
    platform->connection()->statusAfterStart = TunnelStatus::Disconnected;
    int opens = 0;
    for (const auto &row : rows) {
        // system_proxy is sent as true in every row, so the system-proxy file shows whether the
        // whole-machine choice replaced it: it must exist exactly in the rows that wrote no
        // whole-machine file.
        QVariantMap args{{QStringLiteral("config"), openConfig(acl)}, {QStringLiteral("system_proxy"), true}};
        if (row.whole.isValid())
            args.insert(QStringLiteral("whole_machine"), row.whole);
        if (row.kill.isValid())
            args.insert(QStringLiteral("kill_switch"), row.kill);
        const MethodResult r = call(QStringLiteral("open"), args);
        ASSERT_TRUE(r.isSuccess()) << row.name << ": " << r.errorMessage.toStdString();
        ++opens;
        ASSERT_TRUE(testsupport::waitUntil([&] { return platform->connection()->startCalls() == opens; })) << row.name;
        QFile file(containerFile(QStringLiteral("whole-machine")));
        EXPECT_EQ(file.exists(), row.file != nullptr) << row.name;
        if (row.file) {
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << row.name;
            EXPECT_EQ(file.readAll(), QByteArray(row.file)) << row.name;
        }
        EXPECT_EQ(QFile::exists(containerFile(QStringLiteral("system-proxy"))), row.systemProxy) << row.name;
    }
}

TEST_F(HostChannelsTest, OpenWritesBothFilesThenStartsAndStatusFollows)
{
    const QString acl = aclSource(QStringLiteral("china-list.acl"), "[proxy_all]\n");
    // What the container holds in the moment the tunnel starts: the start moves the
    // status, and the notification is delivered inside the start call.
    platform->connection()->statusAfterStart = TunnelStatus::Disconnected;
    QStringList filesAtStart;
    // A direct connection runs the lambda inside setStatus, within the start call itself, so the
    // files are looked at in the moment the tunnel starts rather than after the event loop has
    // moved on.
    QObject::connect(platform->connection().get(), &base::platform::TunnelConnection::statusDidChange,
                     platform->connection().get(), [&] {
                         // Only the first notification of the first start is recorded; a file that
                         // is absent or empty is listed as "missing".
                         if (platform->connection()->startCalls() == 1 && filesAtStart.isEmpty())
                             for (const char *name : {"ssr.acl", "ssr.json"})
                                 filesAtStart << (QFileInfo(containerFile(QLatin1String(name))).size() > 0 ? name : "missing");
                     }, Qt::DirectConnection);
    const QVariantMap args{{QStringLiteral("config"), openConfig(acl)}};
    const MethodResult r = call(QStringLiteral("open"), args);
    ASSERT_TRUE(r.isSuccess()) << r.errorMessage.toStdString();
    // A successful open answers with a string value.
    EXPECT_EQ(r.value.metaType().id(), QMetaType::QString);

    ASSERT_TRUE(testsupport::waitUntil([&] { return platform->connection()->startCalls() == 1; }));
    EXPECT_EQ(filesAtStart, (QStringList{QStringLiteral("ssr.acl"), QStringLiteral("ssr.json")}))
        << "both files are written before the tunnel starts";
    QFile acls(containerFile("ssr.acl"));
    ASSERT_TRUE(acls.open(QIODevice::ReadOnly));
    EXPECT_EQ(acls.readAll(), QByteArray("[proxy_all]\n"));
    QFile json(containerFile("ssr.json"));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    const auto doc = nlohmann::json::parse(json.readAll().toStdString());
    // The written ssr.json points its top-level acl_file at the container's copy of the rule file,
    // while client_settings keeps the path the app sent.
    EXPECT_EQ(doc["acl_file"], containerFile("ssr.acl").toStdString());
    EXPECT_EQ(doc["client_settings"]["acl_file"], acl.toStdString());
    EXPECT_EQ(doc["password"], "node-Secret-77");
    // Nothing the host logs on the way shows the node's password.
    for (const QString &line : platform->logLines())
        EXPECT_FALSE(line.contains(QStringLiteral("node-Secret-77"))) << line.toStdString();

    // The start registers its status observation on its own time; from then on every
    // status notification becomes an event, and "status" answers by the same table.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        // The status is set again on each poll because the host's observer may not be registered
        // yet; the first notification it does see must come out as "closed".
        platform->connection()->setStatus(TunnelStatus::Disconnected);
        return events.contains(QStringLiteral("closed"));
    }));
    call(QStringLiteral("status")); // lets the events still on their way arrive
    // Reasserting maps back to "opening" and Disconnecting to "closing", so the table checks more
    // than one status per text.
    const std::vector<std::pair<qint64, QString>> steps = {{TunnelStatus::Connecting, QStringLiteral("opening")},
                                                           {TunnelStatus::Connected, QStringLiteral("opened")},
                                                           {TunnelStatus::Reasserting, QStringLiteral("opening")},
                                                           {TunnelStatus::Connected, QStringLiteral("opened")},
                                                           {TunnelStatus::Disconnecting, QStringLiteral("closing")},
                                                           {TunnelStatus::Disconnected, QStringLiteral("closed")}};
    for (const auto &[status, text] : steps) {
        // Clearing before each step lets the wait check for exactly one event per change, so a
        // repeated event fails the step.
        events.clear();
        platform->connection()->setStatus(status);
        ASSERT_TRUE(testsupport::waitUntil([&] { return events.size() == 1; })) << text.toStdString();
        EXPECT_EQ(events.first(), text);
        const MethodResult s = call(QStringLiteral("status"));
        ASSERT_TRUE(s.isSuccess());
        EXPECT_EQ(s.value.toString(), text);
    }
}

TEST_F(HostChannelsTest, StatusBeforeAnythingIsClosed)
{
    const MethodResult s = call(QStringLiteral("status"));
    ASSERT_TRUE(s.isSuccess());
    EXPECT_EQ(s.value.toString(), QStringLiteral("closed"));
}

TEST_F(HostChannelsTest, CloseStopsTheTunnel)
{
    const QVariantMap args{{QStringLiteral("config"), openConfig(aclSource(QStringLiteral("all.acl"), "x\n"))}};
    ASSERT_TRUE(call(QStringLiteral("open"), args).isSuccess());
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform->connection()->startCalls() == 1; }));
    // The tunnel is moved to Connected by hand so close has a running link to stop, and the stop
    // is made to report Disconnecting, which must reach the app as "closing".
    platform->connection()->setStatus(TunnelStatus::Connected);
    platform->connection()->statusAfterStop = TunnelStatus::Disconnecting;
    events.clear();
    const MethodResult r = call(QStringLiteral("close"));
    ASSERT_TRUE(r.isSuccess());
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform->connection()->stopCalls() == 1; }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return events.contains(QStringLiteral("closing")); }));
}

struct RefusedOpen {
    const char *name;
    // Builds the open arguments from a path to a valid rule file, so a row can use that path or
    // ignore it.
    std::function<QVariant(const QString &goodAcl)> args;
    const char *reason; // what "last_failure" says afterwards
};
class OpenRefused : public HostChannelsTest, public ::testing::WithParamInterface<RefusedOpen> {};

// A configuration that cannot be put in place starts nothing, answers an error, and
// tells the app (which is waiting in "opening") that the link is still closed.
TEST_P(OpenRefused, StartsNothingAndAnnouncesTheStatus)
{
    const QString acl = aclSource(QStringLiteral("all.acl"), "x\n");
    const MethodResult r = call(QStringLiteral("open"), GetParam().args(acl));
    EXPECT_TRUE(r.isError());
    ASSERT_TRUE(testsupport::waitUntil([&] { return events.contains(QStringLiteral("closed")); }));
    EXPECT_EQ(platform->connection()->startCalls(), 0);
    // Nothing was saved to the platform either, so a refused open leaves no trace behind.
    EXPECT_EQ(platform->saveCalls, 0);
    // The app asks why, once it hears "closed" while it was opening.
    const MethodResult why = call(QStringLiteral("last_failure"));
    ASSERT_TRUE(why.isSuccess());
    EXPECT_EQ(why.value.toMap().value(QStringLiteral("reason")).toString(), QLatin1String(GetParam().reason));
    // The detail must carry text as well as the reason word.
    EXPECT_FALSE(why.value.toMap().value(QStringLiteral("detail")).toString().isEmpty());
}

// The first four rows break the shape of the arguments and give "bad_config"; the last two hand
// over a readable configuration whose rule file is not named or is not an .acl file, and give
// "rule_file".
INSTANTIATE_TEST_SUITE_P(
    Table, OpenRefused,
    ::testing::Values(
        RefusedOpen{"noArguments", [](const QString &) { return QVariant(); }, "bad_config"},
        RefusedOpen{"configNotText",
                    [](const QString &) { return QVariantMap{{QStringLiteral("config"), qint64(3)}}; }, "bad_config"},
        RefusedOpen{"configNotJson",
                    [](const QString &) { return QVariantMap{{QStringLiteral("config"), QStringLiteral("{oops")}}; },
                    "bad_config"},
        RefusedOpen{"configNotObject",
                    [](const QString &) { return QVariantMap{{QStringLiteral("config"), QStringLiteral("[1]")}}; },
                    "bad_config"},
        RefusedOpen{"noRuleFileNamed",
                    [](const QString &) {
                        return QVariantMap{{QStringLiteral("config"), QStringLiteral(R"({"password":"x"})")}};
                    },
                    "rule_file"},
        RefusedOpen{"ruleFileNotAcl",
                    [](const QString &acl) {
                        // The file is created, so the refusal comes from what it is, not from it
                        // being missing.
                        const QString other = QFileInfo(acl).absolutePath() + QStringLiteral("/notes.txt");
                        QFile f(other);
                        (void)f.open(QIODevice::WriteOnly);
                        return QVariantMap{{QStringLiteral("config"),
                                            QStringLiteral(R"({"client_settings":{"acl_file":"%1"}})").arg(other)}};
                    },
                    "rule_file"}),
    [](const auto &info) { return std::string(info.param.name); });

// The reason the app words for the user, from what the tunnel (or the host) said when it
// gave up: the tunnel's own lines as it writes them.
struct FailureLine {
    // detail is the text that was reported, reason the word the app is to get for it.
    const char *detail, *reason;
};
class FailureReason : public ::testing::TestWithParam<FailureLine> {};

TEST_P(FailureReason, OfTheTunnelsWords)
{
    EXPECT_EQ(host::HostChannels::failureReason(QString::fromUtf8(GetParam().detail)), QLatin1String(GetParam().reason));
}

// Reading the rows: an empty detail gives an empty reason; "cannot listen" gives "port_in_use"
// only with "Address already in use" and "bad_config" otherwise; whole-machine refusals for
// permission or a missing authentication agent give "routing_denied", while the other routing
// failures give "routing_failed".
INSTANTIATE_TEST_SUITE_P(
    Table, FailureReason,
    ::testing::Values(
        FailureLine{"", ""},
        FailureLine{R"(ssr.json: "protocol" "auth_aes128_md5" is not supported (supported: origin))", "unsupported"},
        FailureLine{R"(ssr.json: "obfs" "http_simple" is not supported (supported: plain))", "unsupported"},
        FailureLine{R"(ssr.json: "method" "rc2-cfb" is not supported (supported: aes-256-cfb, chacha20))", "unsupported"},
        FailureLine{R"(ssr.json: "method" "camellia-256-cfb" is not available from this system's crypto libraries)",
                    "unsupported"},
        FailureLine{"cannot listen on 127.0.0.1:1080: Address already in use", "port_in_use"},
        FailureLine{"cannot listen on 127.0.0.1:1080: Permission denied", "bad_config"},
        FailureLine{"rule file: /run/x/ssr.acl is missing or not a file", "rule_file"},
        FailureLine{R"(ssr.json: "server_port" must be a number from 1 to 65535)", "bad_config"},
        FailureLine{R"("bind_ifaddress" 192.0.2.9 is not an address of this machine: Cannot assign requested address)",
                    "bad_config"},
        FailureLine{"the tunnel did not report ready within 30000 ms", "timeout"},
        FailureLine{"tunnel program not found or not executable: /opt/x", "no_tunnel"},
        FailureLine{"stopped by an error: bad_alloc", "ended"},
        FailureLine{"whole-machine routing refused: not allowed to change the machine's routing", "routing_denied"},
        FailureLine{"whole-machine routing refused: authentication is needed and no authentication agent answered",
                    "routing_denied"},
        FailureLine{"whole-machine routing refused: The name io.tarnfly.speed.Netd was not provided by any .service files",
                    "routing_failed"},
        FailureLine{"whole-machine routing refused: the caller's control group holds other processes too",
                    "routing_failed"},
        FailureLine{R"(whole-machine: unknown line "mode x")", "routing_failed"},
        FailureLine{"node 127.0.0.1:8388 cannot be reached: Connection refused", "unreachable"},
        FailureLine{"node nodes.example.org:443 cannot be reached: no answer within 8 s", "unreachable"}));

// With the node tried, as the real host does: the tunnel is up, but the link is announced
// open only once the node has answered a TCP connection, and a node that does not answer
// takes the tunnel down again with the reason for the app.
class NodeTrial : public HostChannelsTest {
protected:
    NodeTrial() : HostChannelsTest(true) {}

    // Takes openConfig's configuration and points client_settings' server and port at a local
    // port, so the trial connects to a listener the test controls.
    QVariantMap openTo(quint16 port)
    {
        nlohmann::json j = nlohmann::json::parse(openConfig(aclSource(QStringLiteral("all.acl"), "[proxy_all]\n")).toStdString());
        j["client_settings"]["server"] = "127.0.0.1";
        j["client_settings"]["server_port"] = port;
        return {{QStringLiteral("config"), QString::fromStdString(j.dump())}};
    }
};

TEST_F(NodeTrial, ANodeThatAnswersIsOpenedAfterItAnswered)
{
    QTcpServer node;
    // Port 0 lets the system pick a free port, read back with serverPort().
    ASSERT_TRUE(node.listen(QHostAddress::LocalHost, 0));
    platform->connection()->statusAfterStart = TunnelStatus::Connected;
    ASSERT_TRUE(call(QStringLiteral("open"), openTo(node.serverPort())).isSuccess());
    // A long wait, since the link is announced only after the node has answered over TCP.
    ASSERT_TRUE(testsupport::waitUntil([&] { return events.contains(QStringLiteral("opened")); }, 60000));
    // The incoming connection may already be queued or only noticed on this check; either shows
    // the host dialled the node.
    EXPECT_TRUE(node.hasPendingConnections() || node.waitForNewConnection(0)) << "the node was tried";
    EXPECT_EQ(call(QStringLiteral("status")).value.toString(), QStringLiteral("opened"));
    EXPECT_EQ(platform->connection()->stopCalls(), 0);
    // After a success the last failure holds an empty reason.
    EXPECT_EQ(call(QStringLiteral("last_failure")).value.toMap().value(QStringLiteral("reason")).toString(), QString());
}

TEST_F(NodeTrial, ANodeThatRefusesIsClosedWithTheReason)
{
    quint16 port = 0;
    {
        // Listening and then closing at the end of this scope leaves a port that was just free and
        // now refuses connections.
        QTcpServer gone; // a port nothing listens on any more
        ASSERT_TRUE(gone.listen(QHostAddress::LocalHost, 0));
        port = gone.serverPort();
    }
    platform->connection()->statusAfterStart = TunnelStatus::Connected;
    platform->connection()->statusAfterStop = TunnelStatus::Disconnected;
    ASSERT_TRUE(call(QStringLiteral("open"), openTo(port)).isSuccess());
    ASSERT_TRUE(testsupport::waitUntil([&] { return events.contains(QStringLiteral("closed")); }, 60000));
    // The failed trial stops the tunnel exactly once.
    EXPECT_EQ(platform->connection()->stopCalls(), 1);
    // The app waiting in "opening" hears "closed" and nothing between: a failed connect.
    EXPECT_FALSE(events.contains(QStringLiteral("opened"))) << events.join(u' ').toStdString();
    EXPECT_FALSE(events.contains(QStringLiteral("closing"))) << events.join(u' ').toStdString();
    const QVariantMap why = call(QStringLiteral("last_failure")).value.toMap();
    EXPECT_EQ(why.value(QStringLiteral("reason")).toString(), QStringLiteral("unreachable"));
    // The detail names the node it tried, host and port.
    EXPECT_TRUE(why.value(QStringLiteral("detail")).toString().contains(QStringLiteral("127.0.0.1:%1").arg(port)))
        << why.value(QStringLiteral("detail")).toString().toStdString();
    EXPECT_EQ(call(QStringLiteral("status")).value.toString(), QStringLiteral("closed"));

    // The next open whose node answers goes through: nothing of the failure stays.
    QTcpServer node;
    ASSERT_TRUE(node.listen(QHostAddress::LocalHost, 0));
    events.clear();
    // A second open after the failure, this time to a listener, must reach "opened" and clear the
    // reason.
    ASSERT_TRUE(call(QStringLiteral("open"), openTo(node.serverPort())).isSuccess());
    ASSERT_TRUE(testsupport::waitUntil([&] { return events.contains(QStringLiteral("opened")); }, 60000));
    EXPECT_EQ(call(QStringLiteral("last_failure")).value.toMap().value(QStringLiteral("reason")).toString(), QString());
}

// The rule file the configuration names is missing (after a switch of mode, say): the
// open is refused, and the previous open's rule file is not left for the tunnel to take
// as this one's.
TEST_F(HostChannelsTest, OpenNamingAMissingRuleFileIsRefusedAndDropsThePreviousOne)
{
    const QString global = aclSource(QStringLiteral("all.acl"), "[proxy_all]\n");
    // The first open uses a rule file that exists, so ssr.acl and ssr.json are written and the
    // tunnel starts.
    ASSERT_TRUE(call(QStringLiteral("open"), QVariantMap{{QStringLiteral("config"), openConfig(global)}}).isSuccess());
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform->connection()->startCalls() == 1; }));
    ASSERT_TRUE(QFile::exists(containerFile("ssr.acl")));
    QFile json(containerFile("ssr.json"));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    const QByteArray firstJson = json.readAll();
    json.close();
    // The tunnel goes down so the second open begins from closed.
    platform->connection()->setStatus(TunnelStatus::Disconnected);

    events.clear();
    // This path is in the same directory but the file is never created.
    const QString smart = dir.filePath(QStringLiteral("china-list.acl")); // never written
    const MethodResult r = call(QStringLiteral("open"), QVariantMap{{QStringLiteral("config"), openConfig(smart)}});
    EXPECT_TRUE(r.isError());
    ASSERT_TRUE(testsupport::waitUntil([&] { return events.contains(QStringLiteral("closed")); }));
    // Still one start: the refused open started nothing.
    EXPECT_EQ(platform->connection()->startCalls(), 1);
    // The first open's copied rule file is removed, so the tunnel cannot pick it up for this
    // configuration.
    EXPECT_FALSE(QFile::exists(containerFile("ssr.acl")));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    EXPECT_EQ(json.readAll(), firstJson) << "the refused configuration was not written either";
}

struct UrlCase {
    const char *name;
    // A QVariant so a row can send something that is not text.
    QVariant url;
    bool opens;
};
class OpenUrl : public HostChannelsTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(OpenUrl, OnlyWebAddressesAreOpened)
{
    const QVariantMap args{{QStringLiteral("url"), GetParam().url}};
    const MethodResult r = call(QStringLiteral("open_url"), args);
    ASSERT_TRUE(r.isSuccess());
    ASSERT_EQ(r.value.metaType().id(), QMetaType::Bool);
    EXPECT_EQ(r.value.toBool(), GetParam().opens);
    // opened holds the URLs the harness was asked to open; exactly the one sent must be there when
    // allowed, none otherwise.
    if (GetParam().opens)
        EXPECT_EQ(opened, QList<QUrl>{QUrl(GetParam().url.toString())});
    else
        EXPECT_TRUE(opened.isEmpty());
}

// Only http and https addresses with a host are opened, whatever the case of the scheme; other
// schemes, a missing host, a bare name, empty text and a number all answer false.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenUrl,
    ::testing::Values(UrlCase{"https", QStringLiteral("https://www.tarnfly.io/terms.html"), true},
                      UrlCase{"http", QStringLiteral("http://www.tarnfly.io/"), true},
                      UrlCase{"upperCaseScheme", QStringLiteral("HTTPS://www.tarnfly.io/"), true},
                      UrlCase{"file", QStringLiteral("file:///etc/passwd"), false},
                      UrlCase{"javascript", QStringLiteral("javascript:alert(1)"), false},
                      UrlCase{"mailto", QStringLiteral("mailto:a@b.c"), false},
                      UrlCase{"customScheme", QStringLiteral("tarnfly://open"), false},
                      UrlCase{"noHost", QStringLiteral("https:///path"), false},
                      UrlCase{"relative", QStringLiteral("www.tarnfly.io"), false},
                      UrlCase{"empty", QStringLiteral(""), false}, UrlCase{"notText", qint64(5), false}),
    [](const auto &info) { return std::string(info.param.name); });

struct InternetCase {
    const char *name;
    const char *ip;
    bool internet;
};
class CheckIsInternet : public HostChannelsTest, public ::testing::WithParamInterface<InternetCase> {};

TEST_P(CheckIsInternet, TrueOnlyForTheDefaultRouteInterface)
{
    const QVariantMap args{{QStringLiteral("ip"), QString::fromLatin1(GetParam().ip)}};
    const MethodResult r = call(QStringLiteral("check_is_internet"), args);
    ASSERT_TRUE(r.isSuccess());
    ASSERT_EQ(r.value.metaType().id(), QMetaType::Bool);
    EXPECT_EQ(r.value.toBool(), GetParam().internet);
}

INSTANTIATE_TEST_SUITE_P(Table, CheckIsInternet,
                         ::testing::Values(InternetCase{"defaultRoute", "192.0.2.10", true},
                                           InternetCase{"otherInterface", "10.9.0.2", false},
                                           InternetCase{"unknownAddress", "198.51.100.7", false},
                                           InternetCase{"notAnAddress", "eth0", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HostChannelsTest, CheckIsInternetWithoutAddressIsAnError)
{
    // With no ip argument the call fails outright instead of answering false.
    EXPECT_TRUE(call(QStringLiteral("check_is_internet")).isError());
}

TEST_F(HostChannelsTest, ExitAppAnswersThenQuits)
{
    const MethodResult r = call(QStringLiteral("exit_app"));
    EXPECT_TRUE(r.isSuccess());
    // The answer arrives first, and the harness's quit count rises afterwards.
    ASSERT_TRUE(testsupport::waitUntil([&] { return quits == 1; }));
}

TEST_F(HostChannelsTest, UnknownMethodIsNotImplemented)
{
    EXPECT_TRUE(call(QStringLiteral("reboot")).isNotImplemented());
}

// Events go only to a listener: after "cancel" the host sends nothing more.
TEST_F(HostChannelsTest, CancelledListenerGetsNoEvents)
{
    // A status change through the manager produces one event, showing the listener is live before
    // it is cancelled.
    manager->setVpnStatus(0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return events.size() == 1; }));
    EventChannel(ui.get(), QStringLiteral("speed.tarnfly.io/vpnstatus")).cancel();
    int answered = 0;
    // A round trip on the method channel orders us after the cancel.
    MethodChannel(ui.get(), QStringLiteral("speed.tarnfly.io/vpn"))
        .invokeMethod(QStringLiteral("status"), {}, [&](MethodResult) { ++answered; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return answered == 1; }));
    events.clear();
    // A change after the cancel; the status call after it orders the check after any event the
    // host might still have sent.
    manager->setVpnStatus(2);
    call(QStringLiteral("status"));
    EXPECT_TRUE(events.isEmpty());
}

} // namespace
