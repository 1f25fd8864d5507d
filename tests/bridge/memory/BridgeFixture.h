#pragma once

#include "TestSupport.h"

#include "platform/memory/MemoryPlatform.h"
#include "tarnfly/base/VPNManager.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// Records the status value seen at every status notification of a manager.
struct StatusRecorder : QObject {
    std::vector<quint64> seen;
    void attach(tarnfly::base::VPNManager &m)
    {
        m.addStatusObserver(this, [this, &m](const auto &) { seen.push_back(m.vpnStatus()); });
    }
};

class MemoryBridgeTest : public ::testing::Test {
protected:
    using MemoryPlatform = tarnfly::base::platform::memory::MemoryPlatform;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        platform = std::make_shared<MemoryPlatform>(dir.path());
    }

    // Stores a configuration as an earlier run would have left it.
    void storeConfiguration()
    {
        tarnfly::base::platform::TunnelConfiguration c;
        c.hasProtocolConfiguration = true;
        c.serverAddress = QStringLiteral("TarnflyVpn");
        c.enabled = true;
        c.localizedDescription = QStringLiteral("TarnflyVpn");
        c.onDemandEnabled = true;
        platform->stored = c;
    }

    // Lets every queued completion run.
    static void settle()
    {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }

    QTemporaryDir dir;
    std::shared_ptr<MemoryPlatform> platform;
};
