// The host: the Qt application, the channels between the user interface and the
// native side, and the tunnel bridge behind them.
#include "HostChannels.h"
#include "SingleInstance.h"

#include "main/AppEntry.h"
#include "tarnfly/Log.h"
#include "tarnfly/base/GlobalConfig.h"
#include "tarnfly/base/VPNManager.h"
#include "tarnfly/channel/BinaryMessenger.h"

#include <QApplication>
#include <QIcon>
#include <QWindow>

#include <cstdio>

namespace {

// The main window, shown, raised and given the focus where the window system allows it
// (a window kept in the tray is hidden; a minimised one is restored).
void bringForward()
{
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        if (window->objectName() != QLatin1String("rootWindow"))
            continue;
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        window->requestActivate();
    }
}

} // namespace

int main(int argc, char **argv)
{
    // QApplication rather than QGuiApplication: the tray icon and its menu are widgets.
    QApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tarnfly Speed"));
    QGuiApplication::setOrganizationName(QStringLiteral("Tarnfly"));
    // The desktop entry's name, so a task bar groups the window under the installed
    // menu entry and its icon rather than a generic one.
    QGuiApplication::setDesktopFileName(QStringLiteral("tarnfly-speed"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/Tarnfly/assets/images/icon_128.svg")));
    tarnfly::log::install();

    // One app per session: a second start brings the first one's window forward and ends
    // before it touches the tunnel or opens a window.
    tarnfly::host::SingleInstance instance(tarnfly::host::SingleInstance::defaultFolder());
    switch (instance.claim()) {
    case tarnfly::host::SingleInstance::Role::Forwarded:
        std::fprintf(stderr, "Tarnfly Speed is already running; its window is brought forward.\n");
        return 0;
    case tarnfly::host::SingleInstance::Role::NoAnswer:
        std::fprintf(stderr, "Tarnfly Speed cannot start: %s\n", qPrintable(instance.error()));
        return 1;
    case tarnfly::host::SingleInstance::Role::Failed:
        std::fprintf(stderr, "Tarnfly Speed: %s; starting without the one-app check\n", qPrintable(instance.error()));
        break;
    case tarnfly::host::SingleInstance::Role::First:
        break;
    }
    QObject::connect(&instance, &tarnfly::host::SingleInstance::activationRequested, &app, [] {
        std::fprintf(stderr, "Tarnfly Speed: another start asked for the window\n");
        bringForward();
    });

    auto [uiEnd, hostEnd] = tarnfly::channel::LocalMessenger::createPair();
    tarnfly::host::HostChannels host(hostEnd.get(), tarnfly::base::VPNManager::shareManager(),
                                     tarnfly::base::GlobalConfig::shared(),
                                     tarnfly::host::HostChannels::systemServices());
    tarnflyAppMain(uiEnd.get());
    return app.exec();
}
