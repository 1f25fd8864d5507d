// The help page in the main window, against the provider stand-in's articles: loaded once
// per language and kept, an empty list kept as such, articles with a missing field, and
// the error view whose retry asks again.

#include "MainWindowRun.h"

#include "ui/help/HelpCtrl.h"

#include <QJsonArray>
#include <QTest>

#include <gtest/gtest.h>

using testsupport::mainWindowRun;
using testsupport::waitUntil;

namespace {

class HelpPage : public testsupport::MainWindowRunTest {
protected:
    static QJsonArray articleRequests() { return mainWindowRun().provider->requests(QStringLiteral("article")); }

    // A language the controller holds no list for, so that the next opening loads.
    static QString unloadedLanguage()
    {
        return Registry::find<HelpCtrl>()->language() == QLatin1String("en") ? QStringLiteral("zh")
                                                                              : QStringLiteral("en");
    }

    // Opens the page anew. `loads`: the loading view comes first, then `outcome`, and one
    // request under the language in force has been sent; otherwise `outcome` is shown at
    // once and nothing is asked.
    static void open(bool loads, const char *outcome)
    {
        testsupport::MainWindowRun &run = mainWindowRun();
        const QJsonArray before = articleRequests();
        ASSERT_TRUE(run.openAnew("navHelp"));
        const QString shown = QString::fromLatin1(outcome);
        if (!loads) {
            EXPECT_TRUE(run.onScreen(shown)) << outcome;
            EXPECT_FALSE(run.find("customLoadingWidget"));
            EXPECT_EQ(articleRequests().size(), before.size());
            return;
        }
        EXPECT_TRUE(run.onScreen("customLoadingWidget"));
        ASSERT_TRUE(waitUntil([&] { return run.onScreen(shown); })) << outcome;
        const QJsonArray after = articleRequests();
        ASSERT_EQ(after.size(), before.size() + 1);
        EXPECT_EQ(testsupport::requestLanguage(after.last().toObject()), run.app->language());
    }
};

struct Step {
    bool otherLanguage; // switch to the language not loaded yet before opening
    bool loads;
};

TEST_F(HelpPage, LoadedOncePerLanguage)
{
    testsupport::MainWindowRun &run = mainWindowRun();
    // First opening in a language, the same again, the other language, the same again,
    // and back to the first: the controller keeps one list, for the last language.
    const Step steps[] = {{true, true}, {false, false}, {true, true}, {false, false}, {true, true}};
    for (const Step &step : steps) {
        if (step.otherLanguage)
            run.app->updateLanguage(unloadedLanguage());
        const bool zh = run.app->language() == QLatin1String("zh");
        SCOPED_TRACE(run.app->language().toStdString());
        open(step.loads, "helpList");
        EXPECT_EQ(run.text("helpTitle0"), zh ? QStringLiteral("如何连接？") : QStringLiteral("How do I connect?"));
        EXPECT_TRUE(run.text("helpDetail0").startsWith(zh ? QStringLiteral("在节点列表中") : QStringLiteral("Pick a node")));
        EXPECT_TRUE(run.find("helpTitle2")) << "every article of the fixture";
    }

    // The detail sits in its grey box, below its title, clear of the next entry.
    QQuickItem *title = run.find("helpTitle0");
    QQuickItem *box = run.find("helpDetailBox0");
    QQuickItem *next = run.find("helpTitle1");
    EXPECT_GE(box->mapToScene({0, 0}).y(), title->mapToScene({0, title->height()}).y());
    EXPECT_LE(box->mapToScene({0, box->height()}).y(), next->mapToScene({0, 0}).y());
    EXPECT_EQ(box->property("color").value<QColor>(), QColor::fromRgbF(0, 0, 0, 0.12));

    for (const char *language : {"en", "zh"}) {
        const bool loads = Registry::find<HelpCtrl>()->language() != QLatin1String(language);
        run.app->updateLanguage(QString::fromLatin1(language));
        open(loads, "helpList");
        run.shoot("help", QStringLiteral("articles-%1").arg(language));
        run.setWindowSize(1080, 760);
        run.shoot("help", QStringLiteral("articles-%1-large").arg(language));
        run.setWindowSize(720, 500);
    }
}

struct Answer {
    const char *what;
    const char *data; // the envelope's data
    const char *shown;
    const char *title0, *detail0, *title1, *detail1;
};

class HelpAnswers : public HelpPage, public ::testing::WithParamInterface<Answer> {};

// What a list shows is kept for the language: opening the page again asks nothing.
TEST_P(HelpAnswers, ShownAndKept)
{
    const Answer &a = GetParam();
    testsupport::MainWindowRun &run = mainWindowRun();
    const QString body = QStringLiteral(R"({"status":"success","code":0,"data":%1})").arg(QString::fromLatin1(a.data));
    ASSERT_TRUE(run.provider->setFault("article", "body", {{"body", body}}));
    run.app->updateLanguage(unloadedLanguage());
    for (const bool loads : {true, false}) {
        open(loads, a.shown);
        if (a.title0) {
            EXPECT_EQ(run.text("helpTitle0"), QString::fromUtf8(a.title0));
            EXPECT_EQ(run.text("helpDetail0"), QString::fromUtf8(a.detail0));
            EXPECT_EQ(run.text("helpTitle1"), QString::fromUtf8(a.title1));
            EXPECT_EQ(run.text("helpDetail1"), QString::fromUtf8(a.detail1));
        }
    }
    if (QLatin1String(a.shown) == QLatin1String("customEmptyWidget")) {
        EXPECT_EQ(run.text("customEmptyText"), run.app->language() == QLatin1String("zh") ? "没有数据" : "No data found");
        run.shoot("help", QStringLiteral("empty-%1").arg(run.app->language()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HelpAnswers,
    ::testing::Values(Answer{"empty", "[]", "customEmptyWidget", nullptr, nullptr, nullptr, nullptr},
                      Answer{"missingFields", R"([{"title":"Only a title"},{"detail":"Only a detail","title":null}])",
                             "helpList", "Only a title", "", "", "Only a detail"}),
    [](const ::testing::TestParamInfo<Answer> &info) { return std::string(info.param.what); });

// A failure leaves no list: Retry asks again under the same language, and so does the
// next opening without it.
TEST_F(HelpPage, FailureRetryAndReopeningAskAgain)
{
    testsupport::MainWindowRun &run = mainWindowRun();
    for (const bool retry : {true, false}) {
        SCOPED_TRACE(retry ? "retry" : "reopen");
        ASSERT_TRUE(run.provider->setFault("article", "refuse", {{"times", "1"}}));
        run.app->updateLanguage(unloadedLanguage());
        open(true, "customErrorWidget");
        const bool zh = run.app->language() == QLatin1String("zh");
        EXPECT_EQ(run.text("customErrorText"), zh ? QStringLiteral("请求错误") : QStringLiteral("Request Error"));
        EXPECT_EQ(run.text("customErrorRetry"), zh ? QStringLiteral("重试") : QStringLiteral("Retry"));
        if (retry) {
            run.shoot("help", QStringLiteral("error-%1").arg(run.app->language()));
            const qsizetype before = articleRequests().size();
            ASSERT_TRUE(run.click("customErrorRetry"));
            EXPECT_TRUE(run.onScreen("customLoadingWidget"));
            ASSERT_TRUE(waitUntil([&] { return run.onScreen("helpList"); }));
            EXPECT_EQ(articleRequests().size(), before + 1);
        } else {
            open(true, "helpList");
        }
    }
}

// A list asked for in the language the user just left, answered after the one asked for
// next, is not taken as the new language's list: the last query asked wins.
TEST_F(HelpPage, TheLastQueryWinsNotTheLastAnswer)
{
    testsupport::MainWindowRun &run = mainWindowRun();
    HelpCtrl *help = Registry::find<HelpCtrl>();
    ASSERT_NE(help, nullptr);
    run.app->updateLanguage(QStringLiteral("en"));
    ASSERT_TRUE(run.provider->setFault("article", "stall", {{"ms", "1500"}, {"times", "1"}}));
    QCoro::Task<void> english = help->queryHelpListTask(true);
    run.app->updateLanguage(QStringLiteral("zh"));
    testsupport::run(help->queryHelpListTask(false));
    ASSERT_EQ(help->status(), Load::State::Success);
    const QString chinese = help->value()->first().title.value_or(QString());
    EXPECT_EQ(chinese, QStringLiteral("如何连接？"));
    // The English answer comes last, and changes nothing.
    testsupport::run(std::move(english));
    ASSERT_EQ(help->status(), Load::State::Success);
    EXPECT_EQ(help->value()->first().title.value_or(QString()), chinese);
    EXPECT_EQ(help->language(), QStringLiteral("zh"));
}

// Coming back to the help page shows the articles where the user left them.
TEST_F(HelpPage, ComingBackKeepsTheScrollPosition)
{
    testsupport::MainWindowRun &run = mainWindowRun();
    QString many = QStringLiteral("[");
    for (int i = 0; i < 20; ++i)
        many += QStringLiteral(R"(%1{"title":"Article %2","detail":"Its text, long enough for two lines at the design size of the window, more or less."})")
                    .arg(i ? "," : "")
                    .arg(i);
    many += QLatin1Char(']');
    ASSERT_TRUE(run.provider->setFault(
        "article", "body",
        {{"body", QStringLiteral(R"({"status":"success","code":0,"data":%1})").arg(many)},
         {"content_type", "application/json"}, {"times", "1"}}));
    run.app->updateLanguage(unloadedLanguage());
    open(true, "helpList");
    QQuickItem *list = run.find("helpList");
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(run.onScreen("helpScrollBar")) << "more to read, and it shows";
    const qreal y = 700;
    list->setProperty("contentY", y);
    QTest::qWait(0);
    ASSERT_EQ(list->property("contentY").toReal(), y);

    for (const char *away : {"navAbout", "navAccount"}) {
        SCOPED_TRACE(away);
        ASSERT_TRUE(run.click(QString::fromLatin1(away)));
        ASSERT_TRUE(run.click("navHelp"));
        ASSERT_TRUE(waitUntil([&] { return run.onScreen("helpList"); }));
        list = run.find("helpList");
        ASSERT_TRUE(waitUntil([&] { return list->property("contentY").toReal() == y; }))
            << list->property("contentY").toReal();
    }
}

} // namespace
