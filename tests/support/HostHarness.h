#pragma once

#include "HostChannels.h"
#include "platform/memory/MemoryPlatform.h"
#include "tarnfly/base/GlobalConfig.h"
#include "tarnfly/base/VPNManager.h"
#include "tarnfly/channel/BinaryMessenger.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace testsupport {

// The host side as the app meets it: the bridge on the in-memory backend (whose status a
// test drives by hand) behind the host's real channel contract, joined to the user
// interface's end of a real messenger pair. A fixture derives from it (or holds one) and
// hands `ui` to whatever talks to the host. The group container lives in
// <dir>/group/<group id>; URLs the host was asked to open and quit requests are kept.
class HostHarness {
public:
    // `tryNodes`: the host tries each open's node over TCP before it announces the link
    // open, as the real host does (the in-memory tunnel has no node behind it otherwise).
    explicit HostHarness(std::shared_ptr<tarnfly::host::NetworkFacts> network, bool tryNodes = false);
    virtual ~HostHarness();
    HostHarness(const HostHarness &) = delete;
    HostHarness &operator=(const HostHarness &) = delete;

    // A file in the group container the bridge writes ("ssr.json", "ssr.acl").
    QString containerFile(const QString &name) const;

    QTemporaryDir dir;
    std::shared_ptr<tarnfly::base::platform::memory::MemoryPlatform> platform;
    std::unique_ptr<tarnfly::base::VPNManager> manager;
    std::unique_ptr<tarnfly::base::GlobalConfig> config;
    std::unique_ptr<tarnfly::channel::LocalMessenger> ui, hostEnd;
    std::unique_ptr<tarnfly::host::HostChannels> host;
    QList<QUrl> opened;
    int quits = 0;
};

} // namespace testsupport
