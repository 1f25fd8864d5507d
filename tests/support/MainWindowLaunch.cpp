#include "MainWindowLaunch.h"

#include "main/AppEntry.h"
#include "utils/Registry.h"

#include "QuickFind.h"
#include "TestSupport.h"

#include "tarnfly/Settings.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace testsupport {

namespace {

// Start-up reads the stand-in and the system's trust store: generous on a loaded machine.
constexpr int kStartMs = 20000;

// False when the file cannot be opened or is written short.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

QString MainWindowLaunch::toAgreement(tarnfly::channel::BinaryMessenger *messenger)
{
    // The app's own folders in a home of this launch.
    qputenv("XDG_CONFIG_HOME", QDir(home_.path()).filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", QDir(home_.path()).filePath(QStringLiteral("data")).toUtf8());

    // No newer build: the checks go from the agreement straight to the main window.
    if (!writeFile(fixtures_.filePath(QStringLiteral("version.json")),
                   R"({"version_name":"1.0.0","version_code":"1","update_type":0,"url":"/download/"})"))
        return QStringLiteral("cannot write the version fixture");
    // Written after version.json, so a `fixtureFiles` entry with that name replaces it.
    for (auto it = fixtureFiles.cbegin(); it != fixtureFiles.cend(); ++it)
        if (!writeFile(fixtures_.filePath(it.key()), it.value()))
            return QStringLiteral("cannot write the fixture ") + it.key();

    statPort = freeUdpPort(QStringLiteral("127.0.0.1"));
    echoPort = freeUdpPort(echoBlock.isEmpty() ? QStringLiteral("127.0.0.1") : echoBlock + QStringLiteral(".1"));
    // A zero port means the system gave none.
    if (!statPort || !echoPort)
        return QStringLiteral("no free port from the system");
    QStringList args{QStringLiteral("--fixtures"), fixtures_.path()};
    if (echoBlock.isEmpty())
        args << QStringLiteral("--option") << QStringLiteral("echo=off");
    else
        args << QStringLiteral("--option") << QStringLiteral("node-block=") + echoBlock << QStringLiteral("--option")
             << QStringLiteral("echo-port=%1").arg(echoPort);
    provider = std::make_unique<ProviderProcess>(args + providerArgs);
    if (!provider->ready())
        return QStringLiteral("provider: ") + provider->output();
    provider->useAsApi();
    // Read after `useAsApi`, so the API base and CA it stored are kept while the ports are added.
    tarnfly::Settings settings = tarnfly::Settings::current();
    settings.statPort = statPort;
    settings.echoPort = echoPort;
    tarnfly::Settings::setCurrent(settings);

    // With no messenger given, the app talks over the first of a pair this launch keeps, which
    // lives as long as the launch does.
    if (!messenger) {
        messengers_ = tarnfly::channel::LocalMessenger::createPair();
        messenger = messengers_.first.get();
    }
    tarnflyAppMain(messenger);
    // `root` is set inside the wait, so it is non-null once the wait succeeds.
    if (!waitUntil([&] { return (root = findWindow(QStringLiteral("rootWindow"))) != nullptr; }, kStartMs))
        return QStringLiteral("no root window");
    if (!QTest::qWaitForWindowExposed(root))
        return QStringLiteral("root window not exposed");
    app = Registry::find<AppCtrl>();
    if (!app)
        return QStringLiteral("no application controller");
    // The agreement counts as present only once `shown` sees it visible with a nonzero size.
    if (!waitUntil([&] { return shown(QStringLiteral("mustReadAgree")); }, kStartMs))
        return QStringLiteral("no agreement");
    return {};
}

QString MainWindowLaunch::acceptAgreement()
{
    QQuickItem *agree = find(QStringLiteral("mustReadAgree"));
    if (!agree)
        return QStringLiteral("no agreement");
    // Clicks the centre of the item, in window coordinates, as a user would.
    const QPointF centre = agree->mapToScene(QPointF(agree->width() / 2, agree->height() / 2));
    QTest::mouseClick(root, Qt::LeftButton, {}, centre.toPoint());
    if (!waitUntil([&] { return shown(QStringLiteral("mainPage")); }, kStartMs))
        return QStringLiteral("no main window");
    return {};
}

QString MainWindowLaunch::start(tarnfly::channel::BinaryMessenger *messenger)
{
    QString error = toAgreement(messenger);
    // `acceptAgreement` runs only when `toAgreement` returned empty.
    return error.isEmpty() ? acceptAgreement() : error;
}

QQuickItem *MainWindowLaunch::find(const QString &name) const { return root ? findInWindow(root, name) : nullptr; }

bool MainWindowLaunch::shown(const QString &name) const
{
    QQuickItem *item = find(name);
    // Requires a nonzero width and height, so an item that has not been laid out yet does not
    // count.
    return item && item->isVisible() && item->opacity() > 0 && item->width() > 0 && item->height() > 0;
}

} // namespace testsupport
