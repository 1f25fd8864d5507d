#pragma once

#include "Hermetic.h"

// The app's own main window in this process, from the app's entry, against the provider
// stand-in over TLS, reached the way a first start reaches it: the agreement accepted and
// no newer build. The app's statistics listener and its latency echoes use ports the
// system hands out, so a copy of the app running on the same machine, or a second copy of
// the suite, changes nothing. The app's entry runs once per process: one launch per test
// program, whatever wraps it.

#include "ui/main/AppCtrl.h"

#include "ProviderProcess.h"

#include "tarnfly/channel/BinaryMessenger.h"

#include <QByteArray>
#include <QMap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <utility>

namespace testsupport {

class MainWindowLaunch {
public:
    // Files the stand-in serves, written besides its version fixture (name -> content).
    QMap<QString, QByteArray> fixtureFiles;
    // With a loopback block ("127.0.17"), the stand-in's nodes sit on it and echo on a port
    // of the system's choice; without, the stand-in starts no echo (the screens measure
    // nothing) and the app's echo port is still one nobody else holds.
    QString echoBlock;
    // Further arguments for the stand-in.
    QStringList providerArgs;

    // The stand-in, the app's ports, the app's entry talking over `messenger` (which must
    // live until the process ends; without one the launch keeps its own pair), up to the
    // agreement on screen. Empty, or why it did not get there.
    QString toAgreement(tarnfly::channel::BinaryMessenger *messenger = nullptr);
    // Accepts the agreement and waits for the main page. Empty, or why not.
    QString acceptAgreement();
    // Both steps.
    QString start(tarnfly::channel::BinaryMessenger *messenger = nullptr);

    // By objectName, popups in the window's overlay included; null before the window.
    QQuickItem *find(const QString &name) const;

    std::unique_ptr<ProviderProcess> provider;
    QQuickWindow *root = nullptr;
    AppCtrl *app = nullptr;
    quint16 statPort = 0;
    quint16 echoPort = 0;

private:
    bool shown(const QString &name) const;

    // Below the process's private root, so they go with it at exit even though a launch
    // itself is never destroyed.
    QTemporaryDir home_{privateTemplate(QStringLiteral("launch-home"))};
    QTemporaryDir fixtures_{privateTemplate(QStringLiteral("launch-fixtures"))};
    std::pair<std::unique_ptr<tarnfly::channel::LocalMessenger>, std::unique_ptr<tarnfly::channel::LocalMessenger>>
        messengers_;
};

} // namespace testsupport
