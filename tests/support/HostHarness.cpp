/*
 * Builds the host side for tests: an in-memory platform rooted in a temporary folder, the bridge's
 * manager and config on that platform, and a host channel object joined to one end of a messenger
 * pair, leaving `ui` for the test. Its services record opened URLs and quit requests on the
 * harness instead of acting on them.
 */
#include "HostHarness.h"

#include "tarnfly/Settings.h"

#include <QDir>

namespace testsupport {

HostHarness::HostHarness(std::shared_ptr<tarnfly::host::NetworkFacts> network, bool tryNodes)
{
    if (!dir.isValid())
        qFatal("HostHarness: no temporary folder: %s", qPrintable(dir.errorString()));
    // Rooted at <dir>/group, the same folder containerFile joins with the group id.
    platform = std::make_shared<tarnfly::base::platform::memory::MemoryPlatform>(dir.filePath(QStringLiteral("group")));
    manager = std::make_unique<tarnfly::base::VPNManager>(platform);
    config = std::make_unique<tarnfly::base::GlobalConfig>(platform);
    std::tie(ui, hostEnd) = tarnfly::channel::LocalMessenger::createPair();
    tarnfly::host::HostChannels::Services services;
    services.openUrl = [this](const QUrl &url) {
        opened << url;
        return true;
    };
    services.quit = [this] { ++quits; };
    services.network = std::move(network);
    if (tryNodes)
        services.reachNode = [](const QString &host, quint16 port, std::function<void(const QString &)> done) {
            // A generous bound: only a hang guard here, the nodes tried are on loopback.
            tarnfly::host::HostChannels::reachByTcp(host, port, 60000, std::move(done));
        };
    // Built last because it takes raw pointers to hostEnd, manager and config; being declared
    // last, it is also destroyed before them.
    host = std::make_unique<tarnfly::host::HostChannels>(hostEnd.get(), manager.get(), config.get(), services);
}

HostHarness::~HostHarness() = default;

QString HostHarness::containerFile(const QString &name) const
{
    // The group id is read from the current settings on each call, not fixed at construction.
    return QDir(dir.filePath(QStringLiteral("group/") + tarnfly::Settings::current().groupId)).filePath(name);
}

} // namespace testsupport
