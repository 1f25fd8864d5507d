// The app's VpnApi against the real host side of the channels (with the bridge on the
// in-memory backend): every answer the host gives must be one the app accepts.
#include "LogCapture.h"
#include "TestSupport.h"

#include "api/vpn/SsrConfig.h"
#include "api/vpn/VpnApi.h"

#include "HostHarness.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnfly;
using testsupport::run;
using testsupport::waitUntil;
namespace TunnelStatus = base::platform::TunnelStatus;

namespace {

// The only default route leaves through "wan0", which holds 127.0.3.20; "any" stands
// for an adapter listed with the unspecified address on the same interface.
class FakeNetwork final : public host::NetworkFacts {
public:
    QStringList defaultRouteInterfaces() const override { return {QStringLiteral("wan0")}; }
    QString interfaceOfAddress(const QString &address) const override
    {
        if (address == QLatin1String("127.0.3.20") || address == QLatin1String("0.0.0.0"))
            return QStringLiteral("wan0");
        if (address == QLatin1String("127.0.3.21"))
            return QStringLiteral("lan0");
        return {};
    }
};

class HostContract : public ::testing::Test, protected testsupport::HostHarness {
protected:
    // The harness is built on these network facts, not on the machine's own routes.
    HostContract() : HostHarness(std::make_shared<FakeNetwork>()) {}
    // The messenger and adapter source are set through VpnApi, not on an instance. SetUp installs
    // the harness's ui, and TearDown clears both so no later test reaches this harness.
    void SetUp() override { VpnApi::setMessenger(ui.get()); }
    void TearDown() override
    {
        VpnApi::setMessenger(nullptr);
        VpnApi::setAdapterSource({});
    }

    // Writes a one-line rule file into the harness's dir and returns its full path; the name alone
    // decides whether the host accepts it.
    QString ruleFile(const QString &name)
    {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[proxy_all]\n");
        return f.fileName();
    }

    // A fixture member, so it captures log lines from the test's construction until teardown.
    LogCapture logs;
};

// Status reads closed, open delivers the document, the host starts the tunnel once and writes the
// document into the group container. A Connected status then arrives as an opened event, and close
// ends with a closed event.
TEST_F(HostContract, OpenAndCloseThroughTheHostWithStatusEvents)
{
    QStringList events;
    VpnApi::registerStatusNotify([&](const QVariant &e) { events << e.toString(); });
    const Result<QString> first = run(VpnApi::status());
    ASSERT_TRUE(first.ok()) << first.error().toStdString();
    EXPECT_EQ(first.value(), QStringLiteral("closed"));

    SsrConfig document;
    // Quotes and a backslash test the document's escaping from end to end.
    document.password = QStringLiteral("pw\"with\\quotes");
    document.clientSettings->server = QStringLiteral("127.0.3.30");
    document.clientSettings->serverPort = 8388;
    document.clientSettings->aclFile = ruleFile(QStringLiteral("china-list.acl"));
    document.clientSettings->bindIfaddress = QStringLiteral("127.0.3.20");
    ASSERT_TRUE(run(VpnApi::open(document.toJsonText())).ok());
    ASSERT_TRUE(waitUntil([&] { return platform->connection()->startCalls() == 1; }));

    // The host wrote the document it received; the app's keys and types arrive intact.
    QFile written(QDir(dir.filePath(QStringLiteral("group/group.io.tarnfly.speed"))).filePath("ssr.json"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const auto doc = nlohmann::json::parse(written.readAll().toStdString());
    // udp travels as the string "true", and stat_address was never assigned here, so its value
    // comes from the document's defaults.
    EXPECT_EQ(doc["udp"], "true");
    EXPECT_EQ(doc["password"], "pw\"with\\quotes");
    EXPECT_EQ(doc["client_settings"]["stat_address"], "127.0.0.1:1090");

    // The status is set inside the polled lambda, so it is applied again on each poll until the
    // opened event arrives.
    ASSERT_TRUE(waitUntil([&] {
        platform->connection()->setStatus(TunnelStatus::Connected);
        return events.contains(QStringLiteral("opened"));
    }));
    EXPECT_EQ(run(VpnApi::status()).value(), QStringLiteral("opened"));

    // The fake connection reports Disconnected once stopped, and the wait below expects that to
    // end as a closed event.
    platform->connection()->statusAfterStop = TunnelStatus::Disconnected;
    ASSERT_TRUE(run(VpnApi::close()).ok());
    ASSERT_TRUE(waitUntil([&] { return !events.isEmpty() && events.last() == QStringLiteral("closed"); }));
}

TEST_F(HostContract, RefusedOpenIsLoggedAndCompletes)
{
    QStringList events;
    VpnApi::registerStatusNotify([&](const QVariant &e) { events << e.toString(); });
    ASSERT_TRUE(run(VpnApi::status()).ok()); // the subscription is in place
    // The host takes only rule files into the tunnel's container; this one it refuses.
    SsrConfig document;
    document.clientSettings->aclFile = ruleFile(QStringLiteral("notes.txt"));
    ASSERT_TRUE(run(VpnApi::open(document.toJsonText())).ok());
    // The refusal is logged once, at info level, as "error" under app.vpnapi, while the open call
    // itself still reports success.
    EXPECT_EQ(logs.messages(QStringLiteral("app.vpnapi"), QtInfoMsg), QStringList{QStringLiteral("error")});
    ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("closed")); }));
    // The refused document never reaches the tunnel.
    EXPECT_EQ(platform->connection()->startCalls(), 0);
}

TEST_F(HostContract, InternetAdapterIsTheOneWithTheDefaultRoute)
{
    // wan0 is listed last, and "any" shares its interface, so the expected answer does not follow
    // from list position.
    VpnApi::setAdapterSource([] {
        return Result<QList<NetworkAdapter>>::success({NetworkAdapter{QStringLiteral("lan0"), QStringLiteral("127.0.3.21")},
                                                       NetworkAdapter{QStringLiteral("any"), QStringLiteral("0.0.0.0")},
                                                       NetworkAdapter{QStringLiteral("wan0"), QStringLiteral("127.0.3.20")}});
    });
    const Result<NetworkAdapter> found = run(VpnApi::getInternetAdapter());
    ASSERT_TRUE(found.ok()) << found.error().toStdString();
    EXPECT_EQ(found.value().name, QStringLiteral("wan0"));
}

TEST_F(HostContract, OpenUrlAndExitApp)
{
    // An https address answers true and a file URL false, and only the accepted URL reaches the
    // harness's opened list.
    EXPECT_TRUE(run(VpnApi::openUrl(QStringLiteral("https://127.0.0.1/terms"))).value());
    EXPECT_FALSE(run(VpnApi::openUrl(QStringLiteral("file:///etc/passwd"))).value());
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://127.0.0.1/terms"))});
    // exitApp completes before the quit is seen, so quits is awaited.
    ASSERT_TRUE(run(VpnApi::exitApp()).ok());
    ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
}

} // namespace
