// The login and register dialogs as a user meets them: opened from the top bar, typed
// into and pressed, against the provider stand-in's real account service over TLS.

#include "api/http/AccountHelper.h"
#include "ui/account/LoginCtrl.h"
#include "ui/account/RegisterCtrl.h"
#include "ui/account/SignIn.h"
#include "widget/ScreenNotices.h"

#include "MainWindowFixture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

namespace {

using testsupport::run;
using testsupport::waitUntil;

class LoginDialogs : public testsupport::MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        // An outcome stays until the test has looked at it; the close after a success
        // comes without waiting out the second.
        Loading::instance().setOutcomeMsForTests(60000);
        signin::setCloseDelayMsForTests(50);
        app->updateLanguage(QStringLiteral("en"));
    }

    void TearDown() override
    {
        Loading::instance().dismiss();
        Loading::instance().setOutcomeMsForTests(Loading::kOutcomeMs);
        for (const char *dialog : {"loginDialogBox", "registerDialogBox", "logoutDialogBox"})
            if (onScreen(QString::fromLatin1(dialog)))
                clickOutside();
        EXPECT_TRUE(waitUntil([] { return !find("loginDialogBox") && !find("registerDialogBox"); }));
        provider->clearFaults();
    }

    static void openLogin()
    {
        ASSERT_TRUE(onScreen("topBarLogin")) << "a guest is signed in";
        click("topBarLogin");
        ASSERT_TRUE(waitUntil([] { return onScreen("loginDialogBox") && onScreen("loginSubmit"); }));
    }

    // Back to a guest as the settings page does it, waiting for the guest sign-in.
    static void logOutThroughSettings()
    {
        Loading::instance().dismiss(); // an outcome message may lie over the button
        click("navSetting");
        ASSERT_TRUE(waitUntil([] { return onScreen("logoutButton"); }));
        const qsizetype signins = provider->requests("signin").size();
        click("logoutButton");
        ASSERT_TRUE(waitUntil([] { return onScreen("logoutOk"); }));
        click("logoutOk");
        ASSERT_TRUE(waitUntil([&] { return provider->requests("signin").size() > signins && app->session().key; }));
    }

    static QString storedEmail() { return app->readAccount().value("email").toString(); }
};

struct Refusal {
    const char *name;
    const char *email;
    const char *password;
    const char *faultKind;  // nullptr: the stand-in answers as the service does
    QString faultMessage;
    QString shown;
};

// Each refusal shows its reason with the mask, keeps what was typed and stores nothing.
TEST_F(LoginDialogs, ARefusedLoginShowsTheReasonAndKeepsTheTyping)
{
    const QString longReason(1000, QLatin1Char('x'));
    const Refusal rows[] = {
        {"wrong password", "member@example.com", "not-the-password", nullptr, {}, "Incorrect email or password"},
        {"unknown account", "nobody@example.com", "Secret-Pass1", nullptr, {}, "Incorrect email or password"},
        // Nothing is checked before the service: empty texts go as they are.
        {"empty fields", "", "", nullptr, {}, "Incorrect email or password"},
        {"connection dropped", "member@example.com", "Secret-Pass1", "drop", {}, "error"},
        {"long server message", "member@example.com", "Secret-Pass1", "refuse", longReason,
         longReason.left(signin::kMaxShownError) + QChar(0x2026)},
    };
    for (const Refusal &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.faultKind) {
            ASSERT_TRUE(provider->setFault("login", row.faultKind, {{"message", row.faultMessage}}));
        }
        const Session before = app->session();
        openLogin();
        EXPECT_NE(Registry::find<LoginCtrl>(), nullptr) << "registered while its dialog is open";
        EXPECT_EQ(text("loginEmail"), "") << "what the closed dialog held is gone; nothing is stored";
        typeInto("loginEmail", row.email);
        typeInto("loginPassword", row.password);
        const qsizetype logins = provider->requests("login").size();
        click("loginSubmit");
        ASSERT_TRUE(waitUntil([] { return Loading::instance().kind() == Loading::Kind::Error; }));
        EXPECT_EQ(Loading::instance().message(), row.shown);
        EXPECT_TRUE(onScreen("loadingMessage"));
        EXPECT_EQ(text("loadingMessage"), row.shown);
        EXPECT_TRUE(Loading::instance().blocking()) << "the reason is shown with the mask";
        // (A dropped connection may be tried again by the transport.)
        const QJsonArray sent = provider->requests("login");
        ASSERT_GT(sent.size(), logins);
        EXPECT_EQ(sent.last()["form"]["email"].toString(), row.email);

        // The mask takes a second press; the dialog keeps what was typed.
        click("loginSubmit");
        QTest::qWait(0);
        EXPECT_EQ(Loading::instance().kind(), Loading::Kind::Error) << "no second login started";
        EXPECT_EQ(provider->requests("login").size(), sent.size());
        EXPECT_TRUE(onScreen("loginDialogBox"));
        EXPECT_EQ(text("loginEmail"), row.email);
        EXPECT_EQ(text("loginPassword"), row.password);
        EXPECT_EQ(app->session(), before);
        EXPECT_EQ(storedEmail(), "") << "nothing is stored after a failure";
        if (QByteArrayView(row.name) == "wrong password")
            shoot("account/login-refused-en");

        provider->clearFaults();
        Loading::instance().dismiss();
        clickOutside();
        ASSERT_TRUE(waitUntil([] { return !find("loginDialogBox"); }));
        EXPECT_EQ(Registry::find<LoginCtrl>(), nullptr) << "let go when its dialog closed";
    }
}

// Success: "login success" on the dialog, which then goes; the top bar and the settings
// page (left open behind the dialog) show the member. After a logout the dialog opens
// with that account filled in.
TEST_F(LoginDialogs, ALoginSignsInClosesAndIsRememberedAfterLogout)
{
    click("navSetting");
    ASSERT_TRUE(waitUntil([] { return onScreen("settingsPage"); }));
    QQuickItem *settings = find("settingsPage");
    EXPECT_FALSE(onScreen("logoutButton"));

    openLogin();
    EXPECT_EQ(text("loginEmail"), "") << "nothing stored yet";
    EXPECT_EQ(text("loginPassword"), "");
    shoot("account/login-empty-en");
    typeInto("loginEmail", "Member@Example.com");
    typeInto("loginPassword", "Secret-Pass1");
    EXPECT_EQ(find("loginPassword")->property("echoMode").toInt(), 2) << "the password is hidden";

    // The dialog is still there when the success shows.
    bool dialogWhenSuccess = false;
    bool maskedWhenSuccess = true;
    auto watch = QObject::connect(&Loading::instance(), &Loading::changed, [&] {
        if (Loading::instance().kind() == Loading::Kind::Success) {
            dialogWhenSuccess = onScreen("loginDialogBox");
            maskedWhenSuccess = Loading::instance().blocking();
        }
    });
    click("loginSubmit");
    EXPECT_EQ(Loading::instance().kind(), Loading::Kind::Progress);
    EXPECT_EQ(Loading::instance().message(), "login...");
    EXPECT_TRUE(Loading::instance().blocking());
    ASSERT_TRUE(waitUntil([] { return Loading::instance().kind() == Loading::Kind::Success; }));
    QObject::disconnect(watch);
    EXPECT_EQ(Loading::instance().message(), "login success");
    EXPECT_TRUE(dialogWhenSuccess);
    EXPECT_FALSE(maskedWhenSuccess);
    shoot("account/login-success-en");
    ASSERT_TRUE(waitUntil([] { return !find("loginDialogBox"); }));
    EXPECT_EQ(Loading::instance().message(), "login success") << "the message outlives the dialog";

    EXPECT_EQ(text("topBarUser"), "member@example.com");
    EXPECT_EQ(text("topBarUserType"), "Member");
    EXPECT_FALSE(onScreen("topBarLogin"));
    EXPECT_EQ(find("settingsPage"), settings) << "the page stayed";
    EXPECT_TRUE(onScreen("logoutButton"));
    EXPECT_EQ(storedEmail(), "Member@Example.com") << "the account as typed";
    EXPECT_EQ(app->readAccount().value("password").toString(), "Secret-Pass1");
    // The service got the hash of the lowered texts, never the password.
    const QJsonObject form = provider->requests("login").last()["form"].toObject();
    EXPECT_EQ(form["email"].toString(), "Member@Example.com");
    EXPECT_EQ(form["passwd"].toString(), AccountHelper::_passwordHash("member@example.com", "Secret-Pass1"));
    EXPECT_FALSE(form.contains("password"));
    shoot("settings/settings-member-en");

    Loading::instance().dismiss();
    logOutThroughSettings();
    openLogin();
    EXPECT_EQ(text("loginEmail"), "Member@Example.com");
    EXPECT_EQ(text("loginPassword"), "Secret-Pass1");
    shoot("account/login-prefilled-en");
    app->updateLanguage(QStringLiteral("zh"));
    EXPECT_EQ(text("loginTitle"), QStringLiteral("帐号登陆"));
    EXPECT_EQ(text("loginEmailLabel"), QStringLiteral("Email地址"));
    EXPECT_EQ(text("loginPasswordLabel"), QStringLiteral("密码"));
    EXPECT_EQ(text("loginSignUp"), QStringLiteral("注 册"));
    EXPECT_EQ(text("loginSubmit"), QStringLiteral("登 陆"));
    shoot("account/login-prefilled-zh");
    resizeWindow(1080, 760);
    shoot("account/login-prefilled-zh-large");
    resizeWindow(720, 526);
}

struct Registration {
    const char *name;
    QString email;
    bool made;
    QString shown;
};

// "Sign Up" swaps the login dialog for an empty register dialog; a new account is signed
// in at once and remembered, a refused one leaves everything as it was.
TEST_F(LoginDialogs, SignUpOpensTheRegisterDialogWhichSignsIn)
{
    const Registration rows[] = {
        {"address taken", "vip@example.com", false, "The email has been registered"},
        {"new account", "new.user@example.com", true, "register success"},
    };
    for (const Registration &row : rows) {
        SCOPED_TRACE(row.name);
        Loading::instance().dismiss();
        openLogin();
        typeInto("loginEmail", "typed@example.com");
        click("loginSignUp");
        ASSERT_TRUE(waitUntil([] { return onScreen("registerDialogBox") && onScreen("registerSubmit"); }));
        EXPECT_FALSE(find("loginDialogBox")) << "replaced, not stacked";
        EXPECT_EQ(Registry::find<LoginCtrl>(), nullptr);
        EXPECT_NE(Registry::find<RegisterCtrl>(), nullptr);
        EXPECT_EQ(text("registerEmail"), "") << "nothing typed is carried over";
        EXPECT_EQ(text("registerPassword"), "");
        EXPECT_EQ(text("registerTitle"), "Welcome Sign Up");
        EXPECT_EQ(find("registerPassword")->property("echoMode").toInt(), 2);
        if (row.made)
            shoot("account/register-empty-en");

        const QString before = storedEmail();
        typeInto("registerEmail", row.email);
        typeInto("registerPassword", "Fresh-Pass9");
        click("registerSubmit");
        EXPECT_EQ(Loading::instance().message(), "register...");
        ASSERT_TRUE(waitUntil([] { return Loading::instance().kind() != Loading::Kind::Progress; }));
        EXPECT_EQ(Loading::instance().message(), row.shown);
        if (!row.made) {
            EXPECT_EQ(Loading::instance().kind(), Loading::Kind::Error);
            EXPECT_TRUE(onScreen("registerDialogBox"));
            EXPECT_EQ(text("registerEmail"), row.email);
            EXPECT_EQ(storedEmail(), before);
            EXPECT_EQ(app->session().userType, 0);
            Loading::instance().dismiss();
            clickOutside();
            ASSERT_TRUE(waitUntil([] { return !find("registerDialogBox"); }));
            EXPECT_EQ(Registry::find<RegisterCtrl>(), nullptr);
            continue;
        }
        EXPECT_EQ(Loading::instance().kind(), Loading::Kind::Info) << "the information icon";
        EXPECT_FALSE(Loading::instance().blocking());
        ASSERT_TRUE(waitUntil([] { return !find("registerDialogBox"); }));
        EXPECT_FALSE(find("loginDialogBox")) << "the login dialog does not come back";
        EXPECT_EQ(text("topBarUser"), row.email);
        EXPECT_EQ(text("topBarUserType"), "Member");
        EXPECT_EQ(storedEmail(), row.email);
        EXPECT_EQ(app->session().email, row.email);
        // The new account's key is what the next request sends.
        EXPECT_TRUE(run(AccountHelper::checkKey(*app->session().key)));
        logOutThroughSettings();
    }
}

// The register dialog in Chinese, for a look at its texts.
TEST_F(LoginDialogs, RegisterDialogInChinese)
{
    app->updateLanguage(QStringLiteral("zh"));
    openLogin();
    click("loginSignUp");
    ASSERT_TRUE(waitUntil([] { return onScreen("registerSubmit"); }));
    EXPECT_EQ(text("registerTitle"), QStringLiteral("帐号注册"));
    EXPECT_EQ(text("registerSubmit"), QStringLiteral("注 册"));
    typeInto("registerEmail", "视图@example.com");
    shoot("account/register-zh");
    resizeWindow(1080, 760);
    shoot("account/register-zh-large");
    resizeWindow(720, 526);
}

} // namespace

namespace {

// A controller that goes while the service is still answering (its dialog closed): the
// sign-in still counts, and nothing touches the controller after it has gone.
TEST_F(LoginDialogs, ASignInOutlivesItsController)
{
    ASSERT_TRUE(provider->setFault("login", "stall", {{"ms", "200"}}));
    auto ctrl = std::make_unique<LoginCtrl>(*app);
    ctrl->startLogin(QStringLiteral("vip@example.com"), QStringLiteral("VipPass!2"));
    EXPECT_EQ(Loading::instance().kind(), Loading::Kind::Progress);
    ctrl.reset();
    ASSERT_TRUE(waitUntil([] { return app->session().email == QStringLiteral("vip@example.com"); }));
    EXPECT_EQ(app->session().userType, 2);
    EXPECT_EQ(storedEmail(), "vip@example.com");
    EXPECT_EQ(Loading::instance().message(), "login success");
    run(app->logout());
}

} // namespace
