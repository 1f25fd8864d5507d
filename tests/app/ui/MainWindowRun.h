#pragma once

// The app's main window in this process, from the app's own entry, against the provider
// stand-in over TLS: started once per test program (start-up runs once per process) and
// driven as a user drives it, by objectName. Screen tests of the main window's pages
// share it; each test leaves the window as it found it (English, 720 x 500).

#include "main/AppEntry.h"
#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"

#include "ProviderProcess.h"
#include "QuickFind.h"
#include "TestSupport.h"

#include "tarnfly/Settings.h"
#include "tarnfly/channel/BinaryMessenger.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace testsupport {

class MainWindowRun {
public:
    // Why the window could not be reached; empty once it is on screen. Only the first
    // call starts anything; later ones give the first one's outcome.
    QString start()
    {
        if (!started_) {
            started_ = true;
            startError_ = startOnce();
        }
        return startError_;
    }

    QQuickItem *find(const QString &name) const { return root ? findInWindow(root, name) : nullptr; }

    QString text(const QString &name) const
    {
        QQuickItem *item = find(name);
        return item ? item->property("text").toString() : QStringLiteral("<no %1>").arg(name);
    }

    // Shown, not hidden by an ancestor, and with room on screen.
    bool onScreen(const QString &name) const
    {
        QQuickItem *item = find(name);
        return item && item->isVisible() && item->width() > 0 && item->height() > 0;
    }

    // A user's click at the item's centre, through the window; false without the item.
    bool click(const QString &name)
    {
        QQuickItem *item = find(name);
        if (!item || !item->isVisible())
            return false;
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(root, Qt::LeftButton, {}, centre.toPoint());
        return true;
    }

    // Brings up the page behind navigation entry `nav`, made anew: from another page first
    // when it is the one shown. Returns right after the click, so the caller sees what the
    // page shows before any answer of the service can have arrived.
    bool openAnew(const QString &nav)
    {
        QQuickItem *entry = find(nav);
        if (!entry)
            return false;
        if (entry->property("checked").toBool()) {
            if (!click(QStringLiteral("navAbout"))
                || !waitUntil([&] { return onScreen(QStringLiteral("aboutPage")); }))
                return false;
        }
        return click(nav);
    }

    void setWindowSize(int width, int height)
    {
        root->resize(width, height);
        waitUntil([&] { return root->width() == width && root->height() == height; });
        // Bindings that follow the size settle on the next turn.
        QTest::qWait(0);
    }

    // <build>/screenshots/<area>/<name>.png
    bool shoot(const QString &area, const QString &name)
    {
        QDir().mkpath(QDir(buildDir()).filePath(QStringLiteral("screenshots/") + area));
        return saveScreenshot(root, area + QLatin1Char('/') + name);
    }

    std::unique_ptr<ProviderProcess> provider;
    QQuickWindow *root = nullptr;
    AppCtrl *app = nullptr;
    // The guest session start-up signed in with.
    Session guest;

private:
    QString startOnce()
    {
        qputenv("XDG_CONFIG_HOME", QDir(home_.path()).filePath("config").toUtf8());
        qputenv("XDG_DATA_HOME", QDir(home_.path()).filePath("data").toUtf8());
        {
            // No newer build: the checks go from the agreement straight to the main window.
            QFile version(fixtures_.filePath("version.json"));
            if (!version.open(QIODevice::WriteOnly))
                return QStringLiteral("cannot write the version fixture");
            version.write(R"({"version_name":"1.0.0","version_code":"1","update_type":0,"url":"/download/"})");
        }
        provider = std::make_unique<ProviderProcess>(QStringList{"--fixtures", fixtures_.path()});
        if (!provider->ready())
            return QStringLiteral("provider: ") + provider->output();
        provider->useAsApi();
        {
            // The link controller made with the window listens for traffic figures: on a
            // port of its own, not the app's well-known one a running copy may hold.
            tarnfly::Settings settings = tarnfly::Settings::current();
            settings.statPort = freeUdpPort(QStringLiteral("127.0.0.1"));
            tarnfly::Settings::setCurrent(settings);
        }

        messengers_ = tarnfly::channel::LocalMessenger::createPair();
        tarnflyAppMain(messengers_.first.get());
        if (!waitUntil([&] { return (root = findWindow(QStringLiteral("rootWindow"))) != nullptr; }, 20000))
            return QStringLiteral("no root window");
        if (!QTest::qWaitForWindowExposed(root))
            return QStringLiteral("root window not exposed");
        app = Registry::find<AppCtrl>();
        if (!app)
            return QStringLiteral("no application controller");
        if (!waitUntil([&] { return onScreen(QStringLiteral("mustReadAgree")); }, 20000))
            return QStringLiteral("no agreement");
        click(QStringLiteral("mustReadAgree"));
        if (!waitUntil([&] { return onScreen(QStringLiteral("mainPage")); }, 20000))
            return QStringLiteral("no main window");
        guest = app->session();
        return {};
    }

    bool started_ = false;
    QString startError_;
    QTemporaryDir home_;
    QTemporaryDir fixtures_;
    std::pair<std::unique_ptr<tarnfly::channel::LocalMessenger>, std::unique_ptr<tarnfly::channel::LocalMessenger>>
        messengers_;
};

// The one run of a test program, made on first use and never destroyed: the app keeps
// its messenger until the process ends.
inline MainWindowRun &mainWindowRun()
{
    static MainWindowRun *run = new MainWindowRun;
    return *run;
}

// The language code a request was sent under (the transport puts it in the form of a
// POST and the query of a GET).
inline QString requestLanguage(const QJsonObject &request)
{
    const QString form = request.value(QStringLiteral("form")).toObject().value(QStringLiteral("lang")).toString();
    return form.isEmpty() ? request.value(QStringLiteral("query")).toObject().value(QStringLiteral("lang")).toString()
                          : form;
}

} // namespace testsupport
