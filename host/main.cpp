// The host: the Qt application, the channels between the user interface and the
// native side, and the tunnel bridge behind them.
#include "HostChannels.h"

#include "main/AppEntry.h"
#include "tarnfly/Log.h"
#include "tarnfly/base/GlobalConfig.h"
#include "tarnfly/base/VPNManager.h"
#include "tarnfly/channel/BinaryMessenger.h"

#include <QGuiApplication>
#include <QIcon>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tarnfly Speed"));
    QGuiApplication::setOrganizationName(QStringLiteral("Tarnfly"));
    // The desktop entry's name, so a task bar groups the window under the installed
    // menu entry and its icon rather than a generic one.
    QGuiApplication::setDesktopFileName(QStringLiteral("tarnfly-speed"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/Tarnfly/assets/images/icon_128.svg")));
    tarnfly::log::install();

    auto [uiEnd, hostEnd] = tarnfly::channel::LocalMessenger::createPair();
    tarnfly::host::HostChannels host(hostEnd.get(), tarnfly::base::VPNManager::shareManager(),
                                     tarnfly::base::GlobalConfig::shared(),
                                     tarnfly::host::HostChannels::systemServices());
    tarnflyAppMain(uiEnd.get());
    return app.exec();
}
