// The start checks of the real app, run as its own process against the provider
// stand-in and driven through the testing inspector, as a user would.

#include "InspectorClient.h"
#include "ProviderProcess.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using testsupport::InspectedApp;
using testsupport::InspectorClient;
using testsupport::ProviderProcess;

namespace {

std::string dump(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

std::optional<QJsonObject> entry(const QJsonArray &items, const QString &key, const QString &value)
{
    for (const QJsonValue &v : items)
        if (v.toObject().value(key).toString() == value)
            return v.toObject();
    return std::nullopt;
}

QString textOf(InspectorClient &client, const QString &name)
{
    return client.get(name, QStringLiteral("text")).value(QStringLiteral("value")).toString();
}

// A stand-in whose version record is not newer than the running build (code 1).
QStringList noNewerBuild(QTemporaryDir &fixtures)
{
    QFile file(fixtures.filePath(QStringLiteral("version.json")));
    if (file.open(QIODevice::WriteOnly))
        file.write(R"({"version_name":"1.0.0","version_code":"1","update_type":0,"message":"","url":"/download/"})");
    return {QStringLiteral("--fixtures"), fixtures.path()};
}

// Where two starts share the preferences: the profile's home, config and data folders.
QProcessEnvironment sharedProfile(const QTemporaryDir &dir)
{
    QProcessEnvironment env;
    for (const char *folder : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const QString path = dir.filePath(QLatin1String(folder));
        QDir().mkpath(path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QLatin1String(folder), path);
    }
    return env;
}

InspectedApp::Options optionsFor(const ProviderProcess &provider, QProcessEnvironment extra = {})
{
    return {provider.baseUrl(), provider.caFile(), {}, true, std::move(extra)};
}

void screenshot(InspectorClient &client, const QString &name)
{
    const QString shots = QDir(testsupport::buildDir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(shots);
    const QString path = QDir(shots).filePath(name);
    QFile::remove(path);
    const QJsonObject shot = client.screenshot(path);
    EXPECT_TRUE(shot.value("ok").toBool()) << dump(shot);
    QImage image;
    EXPECT_TRUE(image.load(path, "PNG")) << path.toStdString();
}

void expectQuitsCleanly(InspectorClient &client, InspectedApp &app)
{
    EXPECT_TRUE(client.quit().value("ok").toBool());
    ASSERT_TRUE(app.waitForExit()) << app.output().toStdString();
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process().exitCode(), 0) << app.output().toStdString();
}

} // namespace

// What the first start shows in the system's language (nothing stored yet).
struct FirstStartRow {
    const char *lang;     // LANG of the process
    const char *suffix;   // of the screenshots
    const char *checkLogin, *checkUpdate, *visitor, *login;
};

class FirstStart : public ::testing::TestWithParam<FirstStartRow> {};

// First start: the login check runs before the agreement, the version check only after
// "Agree", a newer build is offered in the updater, and closing it lands in the main
// window as a guest. One sign-in, one version request.
TEST_P(FirstStart, AgreementUpdateThenMainWindow)
{
    const FirstStartRow &row = GetParam();
    ProviderProcess provider;
    ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
    QProcessEnvironment language;
    language.insert("LANG", QString::fromLatin1(row.lang));
    language.insert("LC_ALL", QString::fromLatin1(row.lang));
    InspectedApp app(optionsFor(provider, language));
    InspectorClient client;
    ASSERT_TRUE(client.connectTo(app.socketPath())) << app.output().toStdString();

    const QJsonObject agreement = client.waitFor({{"name", "mustReadAgree"}});
    ASSERT_TRUE(agreement.value("ok").toBool()) << dump(agreement) << app.output().toStdString();
    EXPECT_EQ(textOf(client, "welcomeMessage"), QString::fromUtf8(row.checkLogin));
    EXPECT_EQ(provider.requests("signin").size(), 1);
    EXPECT_EQ(provider.requests("versioncheck").size(), 0) << "no version check before the agreement";
    EXPECT_TRUE(entry(client.items(), "name", "welcomeProgress"));
    screenshot(client, QStringLiteral("welcome-agreement-%1.png").arg(QLatin1String(row.suffix)));

    ASSERT_TRUE(client.click({{"name", "mustReadAgree"}}).value("ok").toBool());
    const QJsonObject updater = client.waitFor({{"name", "updaterUpgrade"}});
    ASSERT_TRUE(updater.value("ok").toBool()) << dump(updater) << app.output().toStdString();
    EXPECT_EQ(textOf(client, "welcomeMessage"), QString::fromUtf8(row.checkUpdate));
    EXPECT_EQ(textOf(client, "updaterNewVersion"), "1.1.0(2)");
    EXPECT_FALSE(entry(client.items(), "name", "mainPage")) << "the main window waits for the updater";
    screenshot(client, QStringLiteral("welcome-updater-%1.png").arg(QLatin1String(row.suffix)));

    // A click outside the updater closes it, as it does for a user.
    ASSERT_TRUE(client.click({{"name", "welcomeVersion"}}).value("ok").toBool());
    const QJsonObject main = client.waitFor({{"name", "navLink"}});
    ASSERT_TRUE(main.value("ok").toBool()) << dump(main) << app.output().toStdString();
    const QJsonArray items = client.items();
    EXPECT_FALSE(entry(items, "name", "welcomePage")) << "the welcome screen is gone";
    EXPECT_FALSE(entry(items, "name", "mustReadAgree"));
    EXPECT_EQ(entry(items, "name", "topBarUser").value_or(QJsonObject()).value("text").toString(), "guest");
    EXPECT_EQ(entry(items, "name", "topBarUserType").value_or(QJsonObject()).value("text").toString(),
              QString::fromUtf8(row.visitor));
    EXPECT_EQ(entry(items, "name", "topBarLogin").value_or(QJsonObject()).value("text").toString(),
              QString::fromUtf8(row.login));
    EXPECT_EQ(provider.requests("signin").size(), 1) << "one sign-in per start";
    EXPECT_EQ(provider.requests("versioncheck").size(), 1);
    screenshot(client, QStringLiteral("main-first-start-%1.png").arg(QLatin1String(row.suffix)));
    expectQuitsCleanly(client, app);
}

INSTANTIATE_TEST_SUITE_P(Languages, FirstStart,
                         ::testing::Values(FirstStartRow{"en_US.UTF-8", "en", "Check login status", "Check update",
                                                         "Visitor", "Click to Login in"},
                                           FirstStartRow{"zh_CN.UTF-8", "zh", "检查登陆状态", "检查更新", "游客",
                                                         "点击登陆"}),
                         [](const auto &info) { return std::string(info.param.suffix); });

// A profile that has agreed before starts without the agreement; with no newer build
// there is no updater either, and each start signs in once. A server that cannot be
// reached still lets the checks through to the main window.
TEST(WelcomeScreen, LaterStartSkipsTheAgreement)
{
    QTemporaryDir fixtures;
    ProviderProcess provider(noNewerBuild(fixtures));
    ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
    QTemporaryDir profile;
    const QProcessEnvironment shared = sharedProfile(profile);
    {
        InspectedApp first(optionsFor(provider, shared));
        InspectorClient client;
        ASSERT_TRUE(client.connectTo(first.socketPath())) << first.output().toStdString();
        ASSERT_TRUE(client.waitFor({{"name", "mustReadAgree"}}).value("ok").toBool()) << first.output().toStdString();
        ASSERT_TRUE(client.click({{"name", "mustReadAgree"}}).value("ok").toBool());
        // No newer build: straight to the main window.
        ASSERT_TRUE(client.waitFor({{"name", "navLink"}}).value("ok").toBool()) << first.output().toStdString();
        EXPECT_FALSE(entry(client.items(), "name", "updaterUpgrade"));
        expectQuitsCleanly(client, first);
    }
    EXPECT_EQ(provider.requests("signin").size(), 1);
    {
        InspectedApp later(optionsFor(provider, shared));
        InspectorClient client;
        ASSERT_TRUE(client.connectTo(later.socketPath())) << later.output().toStdString();
        // Reaching the main window without clicking anything means no dialog stopped it.
        const QJsonObject main = client.waitFor({{"name", "navLink"}});
        ASSERT_TRUE(main.value("ok").toBool()) << dump(main) << later.output().toStdString();
        EXPECT_EQ(provider.requests("signin").size(), 2) << "one sign-in per start";
        EXPECT_EQ(provider.requests("versioncheck").size(), 2);
        expectQuitsCleanly(client, later);
    }
    provider.stop();
    {
        InspectedApp offline(optionsFor(provider, shared));
        InspectorClient client;
        ASSERT_TRUE(client.connectTo(offline.socketPath())) << offline.output().toStdString();
        const QJsonObject main = client.waitFor({{"name", "navLink"}});
        ASSERT_TRUE(main.value("ok").toBool()) << dump(main) << offline.output().toStdString();
        EXPECT_FALSE(entry(client.items(), "name", "welcomeError"));
        expectQuitsCleanly(client, offline);
    }
}

// "Disagree" ends the app through the host, with exit code 0, and no main window.
TEST(WelcomeScreen, DisagreeQuitsTheApp)
{
    ProviderProcess provider;
    ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
    InspectedApp app(optionsFor(provider));
    InspectorClient client;
    ASSERT_TRUE(client.connectTo(app.socketPath())) << app.output().toStdString();
    ASSERT_TRUE(client.waitFor({{"name", "mustReadDisagree"}}).value("ok").toBool()) << app.output().toStdString();
    ASSERT_TRUE(client.click({{"name", "mustReadDisagree"}}).value("ok").toBool());
    ASSERT_TRUE(app.waitForExit()) << app.output().toStdString();
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process().exitCode(), 0) << app.output().toStdString();
    EXPECT_EQ(provider.requests("versioncheck").size(), 0) << "refusing ends the checks";
}
