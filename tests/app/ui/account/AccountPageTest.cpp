// The account page in the main window, against the provider stand-in's accounts: the
// rows of an account and its plans in both languages, user types, an account without
// plans, the error view and its retry, and a new query each time the page comes back.

#include "MainWindowRun.h"

#include "ui/account/AccountCtrl.h"

#include <QJsonArray>

#include <cmath>

#include <gtest/gtest.h>

using testsupport::mainWindowRun;
using testsupport::waitUntil;

namespace {

Session sessionOf(const char *key, const char *email, int userType)
{
    Session s;
    s.key = QString::fromLatin1(key);
    s.email = QString::fromLatin1(email);
    s.userType = userType;
    return s;
}

// Accounts of the stand-in's built-in fixture.
const Session kPlans = sessionOf("mkey-plans-3e9d27", "plans@example.com", 2);
const Session kMember = sessionOf("mkey-member-7f3a9c", "member@example.com", 1);
const Session kVip = sessionOf("mkey-vip-41d2e8", "vip@example.com", 2);
const Session kNoOrders = sessionOf("mkey-noorders-0b6c51", "noorders@example.com", 1);

class AccountPage : public testsupport::MainWindowRunTest {
protected:
    // Signed out again: the guest start-up signed in with.
    void putBack(testsupport::MainWindowRun &run) override { run.app->loginSuccess(run.guest); }

    static qsizetype accountRequests() { return mainWindowRun().provider->requests(QStringLiteral("account")).size(); }

    // Opens the page anew and waits for the account view.
    static bool showAccount()
    {
        testsupport::MainWindowRun &run = mainWindowRun();
        return run.openAnew(QStringLiteral("navAccount"))
            && waitUntil([&] { return run.onScreen(QStringLiteral("accountView")); });
    }
};

struct Row {
    const char *name;
    const char *labelEn, *labelZh;
    const char *valueEn, *valueZh;
};

// The plans account, top to bottom. A plan with only a name shows empty text for every
// other field, and "null" for its missing status.
const Row kPlanRows[] = {
    {"accountEmail", "Email", "Email", "plans@example.com", "plans@example.com"},
    {"accountUserType", "User Type", "用户类型", "VIP Member", "VIP会员"},
    {"accountOrder0Cate", "Pay as you go", "Pay as you go", "Flow 1.5K", "Flow 1.5K"},
    {"accountOrder0Used", "Used traffic", "已用流量", "1.50 KB", "1.50 KB"},
    {"accountOrder0Usable", "Available flow", "可用流量", "0 B", "0 B"},
    {"accountOrder0Expire", "Expire date", "到期时间", "2026-12-31", "2026-12-31"},
    {"accountOrder0Status", "Package status", "套餐状态", "1", "1"},
    {"accountOrder1Cate", "", "", "Legacy plan", "Legacy plan"},
    {"accountOrder1Used", "Used traffic", "已用流量", "", ""},
    {"accountOrder1Usable", "Available flow", "可用流量", "", ""},
    {"accountOrder1Expire", "Expire date", "到期时间", "", ""},
    {"accountOrder1Status", "Package status", "套餐状态", "null", "null"},
};

TEST_F(AccountPage, PlanRowsInBothLanguagesInOrderAndScrolling)
{
    testsupport::MainWindowRun &run = mainWindowRun();
    run.app->loginSuccess(kPlans);
    for (const char *language : {"en", "zh"}) {
        SCOPED_TRACE(language);
        const bool zh = QLatin1String(language) == QLatin1String("zh");
        run.app->updateLanguage(QString::fromLatin1(language));
        ASSERT_TRUE(showAccount());

        qreal previousY = -1;
        for (const Row &row : kPlanRows) {
            const QString name = QString::fromLatin1(row.name);
            EXPECT_EQ(run.text(name + "Label"), QString::fromUtf8(zh ? row.labelZh : row.labelEn)) << row.name;
            EXPECT_EQ(run.text(name + "Value"), QString::fromUtf8(zh ? row.valueZh : row.valueEn)) << row.name;
            // Each row below the one before: blocks neither overlap nor change order.
            QQuickItem *label = run.find(name + "Label");
            ASSERT_NE(label, nullptr) << row.name;
            const qreal y = label->mapToScene(QPointF(0, 0)).y();
            EXPECT_GT(y, previousY) << row.name;
            previousY = y;
        }
        EXPECT_EQ(run.find("accountOrder2"), nullptr) << "one block per plan";

        // Two plans are taller than the page at the design size: the view scrolls to
        // the last row.
        QQuickItem *view = run.find("accountView");
        const qreal overflow = view->property("contentHeight").toReal() - view->height();
        ASSERT_GT(overflow, 0);
        run.shoot("account", QStringLiteral("plans-%1").arg(language));
        view->setProperty("contentY", overflow);
        QTest::qWait(0);
        QQuickItem *last = run.find("accountOrder1StatusValue");
        const QPointF bottom = last->mapToItem(view, QPointF(0, last->height()));
        EXPECT_LE(bottom.y(), view->height());
        run.shoot("account", QStringLiteral("plans-%1-end").arg(language));

        run.setWindowSize(1080, 760);
        ASSERT_TRUE(showAccount());
        run.shoot("account", QStringLiteral("plans-%1-large").arg(language));
        run.setWindowSize(720, 500);
    }
}

struct Account {
    const char *what;
    Session session;      // empty key: the guest start-up signed in with
    const char *email;
    const char *typeEn, *typeZh;
    int plans;
};

class AccountTypes : public AccountPage, public ::testing::WithParamInterface<Account> {};

// Without plans (an empty list or none at all) only the e-mail and user-type rows are
// shown, nothing below them.
TEST_P(AccountTypes, UserTypeAndPlanBlocks)
{
    const Account &a = GetParam();
    testsupport::MainWindowRun &run = mainWindowRun();
    run.app->loginSuccess(a.session.key ? a.session : run.guest);
    ASSERT_TRUE(showAccount());
    EXPECT_EQ(run.text("accountEmailValue"), QString::fromLatin1(a.email));
    EXPECT_EQ(run.text("accountUserTypeValue"), QString::fromUtf8(a.typeEn));
    EXPECT_EQ(run.find("accountOrders")->property("count").toInt(), a.plans);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run.find(QStringLiteral("accountOrder%1").arg(i)) != nullptr, i < a.plans) << i;

    run.app->updateLanguage(QStringLiteral("zh"));
    ASSERT_TRUE(showAccount());
    EXPECT_EQ(run.text("accountUserTypeValue"), QString::fromUtf8(a.typeZh));
    if (a.plans == 0)
        run.shoot("account", QStringLiteral("%1-zh").arg(a.what));
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, AccountTypes,
    ::testing::Values(Account{"guest", Session{}, "", "Visitor", "游客", 0},
                      Account{"vip", kVip, "vip@example.com", "VIP Member", "VIP会员", 0},
                      // An answer without "orders" at all, not an empty list.
                      Account{"noOrdersKey", kNoOrders, "noorders@example.com", "Member", "会员", 0},
                      Account{"member", kMember, "member@example.com", "Member", "会员", 2}),
    [](const ::testing::TestParamInfo<Account> &info) { return std::string(info.param.what); });

// Each press of Retry shows the loading view, then the error again or the account.
TEST_F(AccountPage, FailingServiceShowsErrorAndRetryAsksAgain)
{
    testsupport::MainWindowRun &run = mainWindowRun();
    run.app->loginSuccess(kVip);
    ASSERT_TRUE(run.provider->setFault("account", "refuse", {{"message", "Service down"}, {"times", "2"}}));
    const qsizetype before = accountRequests();
    ASSERT_TRUE(run.openAnew("navAccount"));
    ASSERT_TRUE(waitUntil([&] { return run.onScreen("customErrorWidget"); }));
    EXPECT_EQ(run.text("customErrorText"), "Request Error") << "the server's message is not shown";
    EXPECT_EQ(run.text("customErrorRetry"), "Retry");
    run.shoot("account", "error-en");

    for (const char *next : {"customErrorWidget", "accountView"}) {
        SCOPED_TRACE(next);
        ASSERT_TRUE(run.click("customErrorRetry"));
        EXPECT_TRUE(run.onScreen("customLoadingWidget"));
        EXPECT_FALSE(run.find("customErrorWidget"));
        ASSERT_TRUE(waitUntil([&] { return run.onScreen(QString::fromLatin1(next)); }));
    }
    EXPECT_EQ(run.text("accountEmailValue"), "vip@example.com");
    EXPECT_EQ(accountRequests(), before + 3);
}

// Each return to the page clears the account, shows the loading view and asks again with
// the session then current; choosing the page already shown asks nothing.
TEST_F(AccountPage, ComingBackShowsLoadingFirstAndAsksAgain)
{
    testsupport::MainWindowRun &run = mainWindowRun();
    ASSERT_TRUE(showAccount());
    run.app->loginSuccess(kMember);
    EXPECT_EQ(run.text("accountEmailValue"), "") << "a login does not query by itself";

    for (const char *from : {"navHelp", "navAbout"}) {
        SCOPED_TRACE(from);
        const qsizetype before = accountRequests();
        ASSERT_TRUE(run.click(QString::fromLatin1(from)));
        ASSERT_TRUE(run.click("navAccount"));
        EXPECT_TRUE(run.onScreen("customLoadingWidget"));
        EXPECT_FALSE(run.find("accountView")) << "the kept account is not shown again";
        run.shoot("account", "loading-en");
        ASSERT_TRUE(waitUntil([&] { return run.onScreen("accountView"); }));
        EXPECT_EQ(run.text("accountEmailValue"), "member@example.com");
        const QJsonArray requests = run.provider->requests(QStringLiteral("account"));
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.last()["query"]["_key"].toString(), *kMember.key);
    }

    ASSERT_TRUE(run.click("navAccount"));
    EXPECT_TRUE(run.onScreen("accountView"));
    EXPECT_EQ(Registry::find<AccountCtrl>()->status(), Load::State::Success);
}

// An account asked for under the session before a login, answered after the one asked
// for under the new session, is not shown: the last query asked wins.
TEST_F(AccountPage, TheLastQueryWinsNotTheLastAnswer)
{
    testsupport::MainWindowRun &run = mainWindowRun();
    AccountCtrl *account = Registry::find<AccountCtrl>();
    ASSERT_NE(account, nullptr);
    run.app->loginSuccess(kVip);
    ASSERT_TRUE(run.provider->setFault("account", "stall", {{"ms", "1500"}, {"times", "1"}}));
    QCoro::Task<void> before = account->queryInfoTask();
    run.app->loginSuccess(kMember);
    testsupport::run(account->queryInfoTask());
    ASSERT_EQ(account->status(), Load::State::Success);
    EXPECT_EQ(account->value()->email.value_or(QString()), QStringLiteral("member@example.com"));
    // The previous session's account comes last, and changes nothing.
    testsupport::run(std::move(before));
    ASSERT_EQ(account->status(), Load::State::Success);
    EXPECT_EQ(account->value()->email.value_or(QString()), QStringLiteral("member@example.com"));
}

// Coming back to the account page shows it where the user left it, although each visit
// asks for the account again (the view is made anew once the answer is in).
TEST_F(AccountPage, ComingBackKeepsTheScrollPosition)
{
    testsupport::MainWindowRun &run = mainWindowRun();
    run.app->loginSuccess(kPlans);
    run.app->updateLanguage(QStringLiteral("en"));
    ASSERT_TRUE(showAccount());
    QQuickItem *view = run.find("accountView");
    ASSERT_NE(view, nullptr);
    // Two plans are taller than the page at the design size.
    const qreal overflow = view->property("contentHeight").toReal() - view->height();
    ASSERT_GT(overflow, 1);
    EXPECT_TRUE(run.onScreen("accountScrollBar")) << "more to read, and it shows";
    const qreal y = std::floor(overflow / 2) + 1;
    view->setProperty("contentY", y);
    QTest::qWait(0);
    ASSERT_EQ(view->property("contentY").toReal(), y);

    for (const char *away : {"navAbout", "navHelp"}) {
        SCOPED_TRACE(away);
        const qsizetype asked = accountRequests();
        ASSERT_TRUE(run.click(QString::fromLatin1(away)));
        ASSERT_TRUE(run.click("navAccount"));
        ASSERT_TRUE(waitUntil([&] { return accountRequests() > asked && run.onScreen("accountView"); }));
        view = run.find("accountView");
        ASSERT_TRUE(waitUntil([&] { return view->property("contentY").toReal() == y; }))
            << view->property("contentY").toReal();
    }
}

} // namespace
