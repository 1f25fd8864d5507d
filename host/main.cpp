// The host: the Qt application, the channels between the user interface and the
// native side, and the tunnel bridge behind them.
#include "HostChannels.h"

#include "main/AppEntry.h"
#include "tarnfly/Log.h"
#include "tarnfly/base/GlobalConfig.h"
#include "tarnfly/base/VPNManager.h"
#include "tarnfly/channel/BinaryMessenger.h"

#include <QGuiApplication>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tarnfly Speed"));
    QGuiApplication::setOrganizationName(QStringLiteral("Tarnfly"));
    tarnfly::log::install();

    auto [uiEnd, hostEnd] = tarnfly::channel::LocalMessenger::createPair();
    tarnfly::host::HostChannels host(hostEnd.get(), tarnfly::base::VPNManager::shareManager(),
                                     tarnfly::base::GlobalConfig::shared(),
                                     tarnfly::host::HostChannels::systemServices());
    tarnflyAppMain(uiEnd.get());
    return app.exec();
}
