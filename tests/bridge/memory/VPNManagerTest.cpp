#include "BridgeFixture.h"

#include <QSignalSpy>

using namespace tarnfly::base;
using namespace tarnfly::base::platform;
using namespace std::chrono_literals;
using tarnfly::base::platform::memory::MemoryPlatform;

namespace {

struct MappingCase {
    qint64 systemStatus;
    std::optional<quint64> posted; // none: no notification at all
    const char *logName;
};

class StatusMapping : public MemoryBridgeTest, public ::testing::WithParamInterface<MappingCase> {};

// A configuration exists at start-up: the manager reads the connection once and
// announces what it found, by the mapping table; unknown values announce nothing.
TEST_P(StatusMapping, FirstAnnouncementFollowsTheTable)
{
    const MappingCase c = GetParam();
    storeConfiguration();
    platform->connection()->setStatus(c.systemStatus);
    VPNManager manager(platform);
    StatusRecorder rec;
    rec.attach(manager);

    ASSERT_TRUE(testsupport::waitUntil([&] { return manager.isVpnConfigurationAdded(); }));
    settle();
    if (c.posted) {
        EXPECT_EQ(rec.seen, std::vector<quint64>{*c.posted});
        EXPECT_TRUE(platform->logLines().contains(QStringLiteral("VPNManager VPNStatus = ") + QLatin1String(c.logName)));
    } else {
        EXPECT_TRUE(rec.seen.empty());
        EXPECT_EQ(manager.vpnStatus(), 0u);
    }

    // The observation registered at start-up follows later changes by the same table.
    rec.seen.clear();
    platform->connection()->setStatus(c.systemStatus);
    if (c.posted)
        EXPECT_EQ(rec.seen, std::vector<quint64>{*c.posted});
    else
        EXPECT_TRUE(rec.seen.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, StatusMapping,
                         ::testing::Values(MappingCase{0, 0, "VPN_OFF"}, MappingCase{1, 0, "VPN_OFF"},
                                           MappingCase{2, 1, "VPN_CONNECTING"}, MappingCase{3, 2, "VPN_ON"},
                                           MappingCase{4, 1, "VPN_CONNECTING"},
                                           MappingCase{5, 3, "VPN_DISCONNECTING"}, MappingCase{6, {}, ""},
                                           MappingCase{42, {}, ""}));

TEST_F(MemoryBridgeTest, WithoutConfigurationNothingIsAnnouncedAndStopDoesNothing)
{
    VPNManager manager(platform);
    StatusRecorder rec;
    rec.attach(manager);
    settle();
    manager.stop();
    settle();
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_FALSE(manager.isVpnConfigurationAdded());
    EXPECT_EQ(platform->connection()->stopCalls(), 0);
    EXPECT_FALSE(platform->stored.has_value());
    // Status changes of the connection are not followed before a configuration exists.
    platform->connection()->setStatus(TunnelStatus::Connected);
    EXPECT_TRUE(rec.seen.empty());
}

TEST_F(MemoryBridgeTest, FirstStartCreatesTheConfigurationAndFollowsTheStatus)
{
    VPNManager manager(platform);
    StatusRecorder rec;
    rec.attach(manager);
    settle();
    manager.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform->connection()->startCalls() == 1; }));
    ASSERT_TRUE(platform->stored.has_value());
    const TunnelConfiguration &c = *platform->stored;
    EXPECT_TRUE(c.hasProtocolConfiguration);
    EXPECT_EQ(c.serverAddress, QStringLiteral("TarnflyVpn"));
    EXPECT_EQ(c.localizedDescription, QStringLiteral("TarnflyVpn"));
    EXPECT_TRUE(c.enabled);
    EXPECT_TRUE(c.onDemandEnabled);
    EXPECT_TRUE(manager.isVpnConfigurationAdded());

    // The observation the start registered follows the connection; equal values are
    // announced every time.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        platform->connection()->setStatus(TunnelStatus::Connecting);
        return !rec.seen.empty();
    }));
    rec.seen.clear();
    for (qint64 s : {TunnelStatus::Connecting, TunnelStatus::Connected, TunnelStatus::Connected,
                     TunnelStatus::Disconnecting, qint64(9), TunnelStatus::Disconnected})
        platform->connection()->setStatus(s);
    EXPECT_EQ(rec.seen, (std::vector<quint64>{1, 2, 2, 3, 0}));

    manager.stop();
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform->connection()->stopCalls() == 1; }));
}

struct StartCase {
    qint64 systemStatus;
    bool starts;
};
class StartInState : public MemoryBridgeTest, public ::testing::WithParamInterface<StartCase> {};

// start only starts a tunnel that is down, but rewrites and saves the configuration in
// every state.
TEST_P(StartInState, StartsOnlyWhenDown)
{
    storeConfiguration();
    platform->stored->enabled = false;
    platform->stored->onDemandEnabled = false;
    platform->connection()->setStatus(GetParam().systemStatus);
    VPNManager manager(platform);
    settle();
    manager.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform->saveCalls == 1; }));
    settle();
    EXPECT_EQ(platform->connection()->startCalls(), GetParam().starts ? 1 : 0);
    EXPECT_TRUE(platform->stored->enabled);
    EXPECT_TRUE(platform->stored->onDemandEnabled);
}

INSTANTIATE_TEST_SUITE_P(Table, StartInState,
                         ::testing::Values(StartCase{0, true}, StartCase{1, true}, StartCase{2, false},
                                           StartCase{3, false}, StartCase{4, false}, StartCase{5, false}));

struct FailureCase {
    const char *name;
    QString MemoryPlatform::*field;
};
class StartFailure : public MemoryBridgeTest, public ::testing::WithParamInterface<FailureCase> {};

// A configuration that cannot be saved or read back starts nothing, logs the reason and
// leaves the state as it was, and says so: whoever asked for the start hears the status
// that still holds instead of waiting for one that never comes.
TEST_P(StartFailure, LogsStartsNothingAndAnnouncesTheStatus)
{
    const QString reason = QStringLiteral("injected %1 failure").arg(QLatin1String(GetParam().name));
    (*platform).*(GetParam().field) = reason;
    VPNManager manager(platform);
    settle();
    StatusRecorder rec;
    rec.attach(manager);
    manager.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform->logLines().contains(reason); }));
    settle();
    EXPECT_EQ(platform->connection()->startCalls(), 0);
    EXPECT_FALSE(manager.isVpnConfigurationAdded());
    EXPECT_EQ(manager.vpnStatus(), 0u);
    EXPECT_EQ(rec.seen, std::vector<quint64>{0});

    // restart gives up the same way, silently and without a thread.
    QSignalSpy finished(&manager, &VPNManager::restartFinished);
    const int lines = platform->logLines().size();
    manager.restart();
    settle();
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(platform->logLines().size(), lines);
}

INSTANTIATE_TEST_SUITE_P(Table, StartFailure,
                         ::testing::Values(FailureCase{"save", &MemoryPlatform::saveError},
                                           FailureCase{"load", &MemoryPlatform::loadError}),
                         [](const auto &info) { return std::string(info.param.name); });

// A refused start (for example, a missing tunnel program) leaves the manager ready for
// the next try.
TEST_F(MemoryBridgeTest, RefusedStartCanBeRetried)
{
    platform->connection()->startError = QStringLiteral("no tunnel program");
    VPNManager manager(platform);
    manager.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform->connection()->startCalls() == 1; }));
    platform->connection()->startError.clear();
    manager.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform->connection()->startCalls() == 2; }));
}

TEST_F(MemoryBridgeTest, RestartWhileDownUpdatesOnceAndStarts)
{
    storeConfiguration();
    VPNManager manager(platform);
    settle();
    StatusRecorder rec;
    rec.attach(manager);
    QSignalSpy finished(&manager, &VPNManager::restartFinished);
    manager.restart();
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_EQ(rec.seen, std::vector<quint64>{0});
    EXPECT_EQ(platform->connection()->stopCalls(), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform->connection()->startCalls() == 1; }));
}

TEST_F(MemoryBridgeTest, RestartWhileUpStopsPollsAndStartsWhenDown)
{
    storeConfiguration();
    platform->connection()->setStatus(TunnelStatus::Connected);
    platform->connection()->statusAfterStop = TunnelStatus::Disconnecting;
    VPNManager manager(platform);
    manager.setRestartPolling(20ms, 20s);
    settle();
    StatusRecorder rec;
    rec.attach(manager);
    QSignalSpy finished(&manager, &VPNManager::restartFinished);
    manager.restart();

    // Every poll announces the status, here still "going down".
    ASSERT_TRUE(testsupport::waitUntil([&] { return rec.seen.size() >= 3; }));
    EXPECT_EQ(platform->connection()->stopCalls(), 1);
    EXPECT_EQ(platform->connection()->startCalls(), 0);
    for (quint64 s : rec.seen)
        EXPECT_EQ(s, 3u);

    platform->connection()->setStatus(TunnelStatus::Disconnected);
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform->connection()->startCalls() == 1; }));
}

// A tunnel that never goes down (restart does not stop a connecting one) must not keep
// the wait going for ever: it is bounded and nothing is started.
TEST_F(MemoryBridgeTest, RestartWaitIsBounded)
{
    storeConfiguration();
    platform->connection()->setStatus(TunnelStatus::Connecting);
    VPNManager manager(platform);
    EXPECT_EQ(manager.restartWaitLimit(), 30000ms); // the product's bound
    manager.setRestartPolling(20ms, 200ms);
    settle();
    QSignalSpy finished(&manager, &VPNManager::restartFinished);
    manager.restart();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    settle();
    EXPECT_EQ(platform->connection()->startCalls(), 0);
    EXPECT_EQ(platform->connection()->stopCalls(), 0);
    bool logged = false;
    for (const QString &l : platform->logLines())
        logged = logged || (l.startsWith(QStringLiteral("Error: ")) && l.contains(QStringLiteral("restart abandoned")));
    EXPECT_TRUE(logged);
}

// A manager that goes away while the restart waits ends the wait: nothing touches it
// afterwards and nothing is started.
TEST_F(MemoryBridgeTest, RestartWaitEndsWithTheManager)
{
    storeConfiguration();
    platform->connection()->setStatus(TunnelStatus::Connecting);
    auto manager = std::make_unique<VPNManager>(platform);
    manager->setRestartPolling(20ms, 5s);
    settle();
    StatusRecorder rec;
    rec.attach(*manager);
    manager->restart();
    ASSERT_TRUE(testsupport::waitUntil([&] { return rec.seen.size() >= 2; }));
    manager.reset();
    platform->connection()->setStatus(TunnelStatus::Disconnected);
    // Polls that would have noticed, had the wait outlived the manager: no crash, no start.
    QTest::qWait(200);
    EXPECT_EQ(platform->connection()->startCalls(), 0);
}

// A second request for the observation made while the creation's own request is still
// out (an early start does this) must not register twice: every change once.
TEST_F(MemoryBridgeTest, EarlyObservationRequestsRegisterOnce)
{
    storeConfiguration();
    VPNManager manager(platform);
    manager.addVPNStatusObserver();
    settle();
    StatusRecorder rec;
    rec.attach(manager);
    platform->connection()->setStatus(TunnelStatus::Connected);
    EXPECT_EQ(rec.seen, std::vector<quint64>{2});
}

TEST_F(MemoryBridgeTest, RemovedAndDestroyedObserversHearNothing)
{
    storeConfiguration();
    VPNManager manager(platform);
    StatusRecorder kept, removed;
    auto destroyed = std::make_unique<StatusRecorder>();
    int destroyedCalls = 0;
    kept.attach(manager);
    removed.attach(manager);
    manager.addStatusObserver(destroyed.get(), [&](const auto &) { ++destroyedCalls; });
    manager.removeStatusObserver(&removed);
    destroyed.reset();
    manager.setVpnStatus(2);
    manager.setVpnStatus(2);
    EXPECT_EQ(kept.seen, (std::vector<quint64>{2, 2}));
    EXPECT_TRUE(removed.seen.empty());
    EXPECT_EQ(destroyedCalls, 0);
}

} // namespace
