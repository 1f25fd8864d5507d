#include "api/http/HttpUtils.h"
#include "config/PlatformConfig.h"
#include "tarnfly/Settings.h"
#include "ui/main/AppCtrl.h"
#include "utils/EncryptUtils.h"

#include "LogCapture.h"
#include "ProviderProcess.h"
#include "TestSupport.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class AppCtrlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Nothing listens here: any request fails at once with "error".
        tarnfly::Settings s = tarnfly::Settings::defaults();
        s.apiBase = QStringLiteral("https://127.0.0.1:1");
        tarnfly::Settings::setCurrent(s);
        testsupport::run(PlatformConfig::instance().init());
    }

    std::unique_ptr<AppCtrl> start()
    {
        auto ctrl = std::make_unique<AppCtrl>(dir_.filePath("store"), dir_.filePath("support"));
        EXPECT_TRUE(testsupport::run(ctrl->init()));
        return ctrl;
    }
    QSettings store() { return QSettings(dir_.filePath("store/preferences.ini"), QSettings::IniFormat); }

    QString log() const { return logs_.messages().join('\n'); }

    QTemporaryDir dir_;
    LogCapture logs_; // every log line written while the fixture lives
};

} // namespace

TEST_F(AppCtrlTest, FirstStartWithEmptyStore)
{
    auto app = start();
    EXPECT_EQ(app->session().userType, 0);
    EXPECT_FALSE(app->session().key.has_value());
    EXPECT_FALSE(app->hasLogin());
    EXPECT_EQ(app->language(), "fr"); // the system's code, unchanged
    EXPECT_EQ(app->getLocale(), QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_TRUE(QFileInfo(app->supportPath()).isDir());

    const QString id = store().value("uuid").toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch()) << id.toStdString();
    EXPECT_TRUE(log().contains("new " + id));

    const HttpData p = HttpUtils::parameters();
    EXPECT_EQ(p.value("_key"), "");
    EXPECT_EQ(p.value("UUID"), id);
    EXPECT_EQ(p.value("platform"), "4");
    EXPECT_EQ(p.value("lang"), "fr");
    EXPECT_EQ(p.value("version"), testsupport::projectVersion().name);
    EXPECT_EQ(p.value("code"), testsupport::projectVersion().code);
    EXPECT_TRUE(app->firstRun());
}

TEST_F(AppCtrlTest, SecondStartRestoresIdentifierAndSession)
{
    QString id;
    {
        auto app = start();
        id = store().value("uuid").toString();
        Session member;
        member.key = "k-member-123";
        member.email = "li@example.com";
        member.emailBind = 1;
        member.userType = 1;
        app->loginSuccess(member);
        app->setFirstRun();
    }
    logs_.clear();
    auto again = start();
    EXPECT_EQ(store().value("uuid").toString(), id);
    EXPECT_TRUE(log().contains("old " + id));
    EXPECT_FALSE(log().contains("new "));
    EXPECT_EQ(again->session().key, "k-member-123");
    EXPECT_EQ(again->session().userType, 1);
    EXPECT_TRUE(again->hasLogin());
    EXPECT_EQ(HttpUtils::parameters().value("_key"), "k-member-123");
    EXPECT_FALSE(again->firstRun());
    // The key was logged on the way ("get session "), but only masked.
    EXPECT_TRUE(log().contains("get session "));
    EXPECT_FALSE(log().contains("k-member-123"));
}

TEST_F(AppCtrlTest, LanguageChoiceAndRequestParameter)
{
    struct Case {
        const char *stored;  // nullptr: nothing stored
        const char *language, *locale, *langParam;
    };
    const Case cases[] = {
        {nullptr, "fr", "en_US", "fr"},
        {"zh", "zh", "zh_CN", "zh"},
        {"en", "en", "en_US", "en"},
        {"de", "de", "en_US", "de"},
    };
    for (const Case &c : cases) {
        QTemporaryDir dir;
        if (c.stored) {
            QSettings s(dir.filePath("store/preferences.ini"), QSettings::IniFormat);
            s.setValue("languageCode", c.stored);
        }
        AppCtrl app(dir.filePath("store"), dir.filePath("support"));
        ASSERT_TRUE(testsupport::run(app.init()));
        EXPECT_EQ(app.language(), c.language);
        EXPECT_EQ(app.getLocale().name(), c.locale);
        EXPECT_EQ(HttpUtils::parameters().value("lang"), c.langParam);
    }

    auto app = start();
    QSignalSpy changed(app.get(), &AppCtrl::languageChanged);
    for (const auto &[code, param] : {std::pair{"zh", "zh"}, std::pair{"en", "en"}, std::pair{"fr", "en"}}) {
        app->updateLanguage(code);
        EXPECT_EQ(store().value("languageCode").toString(), code);
        EXPECT_EQ(HttpUtils::parameters().value("lang"), param) << "after updateLanguage(" << code << ")";
    }
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(AppCtrlTest, AccountAndDefaultNodeStore)
{
    auto app = start();
    EXPECT_EQ(app->readAccount(), (QVariantMap{{"email", ""}, {"password", ""}}));
    EXPECT_EQ(app->readDefaultNode(), NodeLink{});
    EXPECT_EQ(app->readDefaultNode().speed, 0);

    app->saveAccountInfo("Li@Example.com", "Pa55 word");
    const QString first = store().value("account").toString();
    app->saveAccountInfo("Li@Example.com", "Pa55 word");
    EXPECT_EQ(store().value("account").toString(), first) << "same account, same stored text";
    EXPECT_EQ(app->readAccount(), (QVariantMap{{"email", "Li@Example.com"}, {"password", "Pa55 word"}}));
    EXPECT_EQ(EncryptUtils::decrypt(first).value_or(""), R"({"email":"Li@Example.com","password":"Pa55 word"})");

    NodeLink node;
    node.nodeId = "7";
    node.nodeName = "Tokyo";
    node.hostname = "127.0.2.7";
    node.nodeType = 4;
    node.speed = 42; // measured, never stored
    app->saveDefaultNode(node);
    NodeLink back = app->readDefaultNode();
    EXPECT_EQ(back.speed, 0);
    back.speed = 42;
    EXPECT_EQ(back, node);

    // Neither the password nor the stored account text ever reaches the log.
    EXPECT_TRUE(log().contains("set account "));
    EXPECT_TRUE(log().contains("get account "));
    EXPECT_FALSE(log().contains("Pa55 word"));
    EXPECT_FALSE(log().contains(first));
}

TEST_F(AppCtrlTest, UnreadableStoredValuesDoNotStopStartUp)
{
    {
        QSettings s(dir_.filePath("store/preferences.ini"), QSettings::IniFormat);
        s.setValue("session", "{\"_key\": \"abc\", broken");
        s.setValue("defaultNode", "[1, 2");
        s.setValue("account", EncryptUtils::encrypt("[\"not an object\"]"));
    }
    auto app = start();
    EXPECT_EQ(app->session().userType, 0);
    EXPECT_FALSE(app->session().key.has_value());
    EXPECT_EQ(app->readDefaultNode(), NodeLink{});
    EXPECT_EQ(app->readAccount().value("email").toString(), "");

    // A session of the wrong shape, and an account that is not even Base64.
    {
        QSettings s(dir_.filePath("store/preferences.ini"), QSettings::IniFormat);
        s.setValue("session", "{\"_key\": 42, \"user_type\": \"member\"}");
        s.setValue("account", "%%% not base64 %%%");
        s.setValue("defaultNode", R"({"node_id": 7, "hostname": "127.0.2.7"})"); // wrong type
    }
    auto again = start();
    EXPECT_EQ(again->session().userType, 0);
    EXPECT_EQ(again->readAccount().value("password").toString(), "");
    EXPECT_EQ(again->readDefaultNode(), NodeLink{});
}

TEST_F(AppCtrlTest, LogoutShowsGuestAtOnceAndKeepsTheAccount)
{
    auto app = start();
    Session member;
    member.key = "k-old";
    member.userType = 2;
    app->loginSuccess(member);
    app->saveAccountInfo("li@example.com", "pw");

    QSignalSpy changed(app.get(), &AppCtrl::sessionChanged);
    auto task = app->logout();
    // Before the guest sign-in answers, the screens already show a guest...
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(app->session().userType, 0);
    EXPECT_FALSE(app->hasLogin());
    EXPECT_FALSE(store().contains("session"));
    testsupport::run(std::move(task));
    // ...and with the service unreachable the old key stays the request parameter.
    EXPECT_EQ(HttpUtils::parameters().value("_key"), "k-old");
    EXPECT_EQ(app->readAccount().value("email").toString(), "li@example.com");
}

TEST_F(AppCtrlTest, InitFailsWithoutAWritableStore)
{
    QFile blocker(dir_.filePath("not-a-dir"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    AppCtrl app(dir_.filePath("not-a-dir/store"), dir_.filePath("support"));
    EXPECT_FALSE(testsupport::run(app.init()));
    EXPECT_FALSE(app.hasPreferences());
    // Reads before a store is open read as nothing stored; writes are skipped.
    EXPECT_EQ(app.readAccount().value("email").toString(), "");
}

// Against the provider stand-in over TLS.
class AppCtrlOnline : public AppCtrlTest {
protected:
    void SetUp() override
    {
        AppCtrlTest::SetUp();
        ASSERT_TRUE(provider_.ready()) << provider_.output().toStdString();
        provider_.useAsApi();
    }
    testsupport::ProviderProcess provider_;
};

TEST_F(AppCtrlOnline, StartCheckKeepsAValidMemberAndReplacesTheRest)
{
    struct Case {
        const char *name;
        std::optional<Session> stored;
        bool expectGuestSignIn;
    };
    Session member;
    member.key = "mkey-member-7f3a9c";
    member.email = "member@example.com";
    member.userType = 1;
    Session expired = member;
    expired.key = "mkey-revoked";
    const Case cases[] = {
        {"fresh install", std::nullopt, true},
        {"member with a good key", member, false},
        {"member whose key was revoked", expired, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        if (c.stored) {
            QSettings s(dir.filePath("store/preferences.ini"), QSettings::IniFormat);
            s.setValue("session", QString::fromStdString(c.stored->toJson().dump()));
        }
        provider_.clearFaults();
        const int signinsBefore = provider_.requests("signin").size();
        AppCtrl app(dir.filePath("store"), dir.filePath("support"));
        ASSERT_TRUE(testsupport::run(app.init()));
        app.saveAccountInfo("member@example.com", "Secret-Pass1");
        EXPECT_TRUE(testsupport::run(app.checkLoginKey()));

        const int signins = provider_.requests("signin").size() - signinsBefore;
        EXPECT_EQ(signins, c.expectGuestSignIn ? 1 : 0);
        if (c.expectGuestSignIn) {
            EXPECT_EQ(app.session().userType, 0);
            ASSERT_TRUE(app.session().key.has_value());
            EXPECT_EQ(HttpUtils::parameters().value("_key"), *app.session().key);
            const QSettings s(dir.filePath("store/preferences.ini"), QSettings::IniFormat);
            EXPECT_TRUE(s.value("session").toString().contains(*app.session().key));
        } else {
            EXPECT_EQ(app.session(), *c.stored);
        }
        // The remembered account survives whatever the check decided.
        EXPECT_EQ(app.readAccount().value("email").toString(), "member@example.com");
    }
}

TEST_F(AppCtrlOnline, AFailedGuestSignInKeepsTheCurrentSession)
{
    auto app = start();
    for (const auto &[kind, params] :
         {std::pair{QString("refuse"), QMap<QString, QString>{{"message", "busy"}}},
          std::pair{QString("body"), QMap<QString, QString>{{"body", R"({"status":"success"})"}}}}) {
        provider_.clearFaults();
        ASSERT_TRUE(provider_.setFault("signin", kind, params));
        EXPECT_TRUE(testsupport::run(app->checkLoginKey())) << "the start check goes on either way";
        EXPECT_FALSE(app->session().key.has_value());
        EXPECT_FALSE(store().contains("session"));
    }
    provider_.clearFaults();
    EXPECT_TRUE(testsupport::run(app->_guestLogin()));
    EXPECT_TRUE(app->session().key.has_value());
}

TEST_F(AppCtrlOnline, LogoutSignsInAsGuest)
{
    auto app = start();
    Session member;
    member.key = "mkey-vip-41d2e8";
    member.userType = 2;
    app->loginSuccess(member);
    testsupport::run(app->logout());
    EXPECT_EQ(app->session().userType, 0);
    ASSERT_TRUE(app->session().key.has_value());
    EXPECT_NE(*app->session().key, "mkey-vip-41d2e8");
    EXPECT_EQ(HttpUtils::parameters().value("_key"), *app->session().key);
    // No key ever reaches the log in the clear.
    EXPECT_FALSE(log().contains("mkey-vip-41d2e8"));
    EXPECT_FALSE(log().contains(*app->session().key));
}
