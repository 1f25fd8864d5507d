// The welcome screen and its controller in this process, against the provider stand-in:
// a run of the checks that cannot show the main window ends in the error view, and its
// retry runs every check again from the login key on.

#include "ui/welcome/WelcomeCtrl.h"
#include "ui/about/DialogRunner.h"

#include "api/http/HttpUtils.h"
#include "ui/main/AppCtrl.h"
#include "ui/welcome/UpdateCtrl.h"
#include "utils/Registry.h"

#include "ProviderProcess.h"
#include "QuickFind.h"
#include "TestSupport.h"

#include "tarnfly/Settings.h"

#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

void qml_register_types_Tarnfly();

namespace {

using testsupport::findItem;

bool shown(QQuickItem *item)
{
    return item && item->isVisible();
}

} // namespace

TEST(WelcomeCtrl, FailedStartShowsTheErrorViewAndRetryRunsEveryCheckAgain)
{
    qml_register_types_Tarnfly();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        QFile version(dir.filePath("version.json"));
        ASSERT_TRUE(version.open(QIODevice::WriteOnly));
        version.write(R"({"version_name":"1.0.0","version_code":"1","update_type":0})");
    }
    testsupport::ProviderProcess provider({"--fixtures", dir.path(), "--option", "echo=off"});
    ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
    tarnfly::Settings::setCurrent(tarnfly::Settings::defaults());
    provider.useAsApi();
    HttpUtils::installTrust();

    AppCtrl *app = Registry::put(std::make_unique<AppCtrl>(dir.filePath("store"), dir.filePath("support")));
    ASSERT_TRUE(testsupport::run(app->init()));
    app->setFirstRun(); // agreed before: no dialog in this run
    UpdateCtrl *update = Registry::put(std::make_unique<UpdateCtrl>(*app));
    WelcomeCtrl *welcome = Registry::put(std::make_unique<WelcomeCtrl>(*app, *update));
    // The main window cannot be made the first time (as when its screen fails to load),
    // and can the second.
    int showAttempts = 0;
    welcome->setShowMain([&] { return ++showAttempts > 1; });
    QSignalSpy finished(welcome, &WelcomeCtrl::checkFinished);

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.loadData("import QtQuick\nimport QtQuick.Controls\nimport Tarnfly\n"
                    "ApplicationWindow { objectName: 'w'; width: 720; height: 500; visible: true\n"
                    " Component.onCompleted: Units.setWindowSize(width, height)\n"
                    " WelcomePage { anchors.fill: parent } }");
    ASSERT_FALSE(engine.rootObjects().isEmpty());
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QQuickItem *loading = findItem(window->contentItem(), "welcomeLoading");
    QQuickItem *error = findItem(window->contentItem(), "welcomeError");
    ASSERT_NE(loading, nullptr);
    ASSERT_NE(error, nullptr);

    // Creating the screen started the checks; asking again while they run adds nothing.
    welcome->check();
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_TRUE(welcome->failed());
    EXPECT_FALSE(welcome->done());
    EXPECT_TRUE(shown(error));
    EXPECT_FALSE(shown(loading));
    QQuickItem *errorText = findItem(error, "customErrorText");
    ASSERT_NE(errorText, nullptr);
    EXPECT_EQ(errorText->property("text").toString(), "Startup failed");
    EXPECT_EQ(provider.requests("signin").size(), 1);
    EXPECT_EQ(provider.requests("versioncheck").size(), 1);
    EXPECT_EQ(showAttempts, 1);
    const QString shots = QDir(testsupport::buildDir()).filePath("screenshots");
    QDir().mkpath(shots);
    EXPECT_TRUE(window->grabWindow().save(QDir(shots).filePath("welcome-error-en.png")));

    // Retry: the loading view comes back at once, then every check runs again.
    QQuickItem *retry = findItem(error, "customErrorRetry");
    ASSERT_NE(retry, nullptr);
    QTest::mouseClick(window, Qt::LeftButton, {},
                      retry->mapToScene(QPointF(retry->width() / 2, retry->height() / 2)).toPoint());
    EXPECT_FALSE(welcome->failed());
    EXPECT_TRUE(shown(loading));
    EXPECT_FALSE(shown(error));
    EXPECT_TRUE(window->grabWindow().save(QDir(shots).filePath("welcome-loading-en.png")));
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_FALSE(welcome->failed());
    EXPECT_TRUE(welcome->done());
    EXPECT_EQ(provider.requests("signin").size(), 2) << "the retry checks the login again";
    EXPECT_EQ(provider.requests("versioncheck").size(), 2);
    EXPECT_EQ(showAttempts, 2);

    // Once the main window is shown the checks are over for this run.
    welcome->check();
    QTest::qWait(0);
    EXPECT_EQ(finished.size(), 2);
    Registry::clear();
}

// A first start whose agreement cannot be made (its screen fails to load) is not let
// through without it: the checks stop before the version check and the error view says
// the start failed; the acceptance is not stored.
TEST(WelcomeCtrl, AnAgreementThatCannotBeShownStopsTheStartOnScreen)
{
    qml_register_types_Tarnfly();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    testsupport::ProviderProcess provider({"--option", "echo=off"});
    ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
    tarnfly::Settings::setCurrent(tarnfly::Settings::defaults());
    provider.useAsApi();
    HttpUtils::installTrust();

    AppCtrl *app = Registry::put(std::make_unique<AppCtrl>(dir.filePath("store"), dir.filePath("support")));
    ASSERT_TRUE(testsupport::run(app->init()));
    ASSERT_TRUE(app->firstRun());
    UpdateCtrl *update = Registry::put(std::make_unique<UpdateCtrl>(*app));
    WelcomeCtrl *welcome = Registry::put(std::make_unique<WelcomeCtrl>(*app, *update));
    bool mainShown = false;
    welcome->setShowMain([&] { return mainShown = true; });
    QSignalSpy finished(welcome, &WelcomeCtrl::checkFinished);

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    // The app's own runner, asked for a dialog whose file does not load.
    DialogRunner runner(&engine);
    welcome->setAgreementDialog([&runner] { return runner.show(QStringLiteral("ui/about/NoSuchDialog.qml"), {}); });
    engine.loadData("import QtQuick\nimport QtQuick.Controls\nimport Tarnfly\n"
                    "ApplicationWindow { objectName: 'w'; width: 720; height: 500; visible: true\n"
                    " Component.onCompleted: Units.setWindowSize(width, height)\n"
                    " WelcomePage { anchors.fill: parent } }");
    ASSERT_FALSE(engine.rootObjects().isEmpty());
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    ASSERT_TRUE(finished.wait(20000));
    EXPECT_TRUE(welcome->failed());
    EXPECT_FALSE(mainShown);
    QQuickItem *error = findItem(window->contentItem(), "welcomeError");
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(shown(error));
    QQuickItem *errorText = findItem(error, "customErrorText");
    ASSERT_NE(errorText, nullptr);
    EXPECT_EQ(errorText->property("text").toString(), "Startup failed");
    EXPECT_EQ(provider.requests("versioncheck").size(), 0) << "nothing after the agreement ran";
    EXPECT_TRUE(app->firstRun()) << "nothing was agreed to";
    Registry::clear();
}
