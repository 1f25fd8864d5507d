// The transport against the real provider stand-in over TLS on loopback: envelope
// outcomes, faults, time-outs, parameters, the request log and downloads.
#include "LogCapture.h"
#include "api/http/HttpUtils.h"
#include "utils/FileUtils.h"

#include "ProviderProcess.h"
#include "TestSupport.h"

#include "tarnfly/Settings.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <QThreadPool>

#include <gtest/gtest.h>

#include <memory>

using testsupport::ProviderProcess;

namespace {

// Request paths whose op query names the operation; the provider process files each request it
// receives under that name, and lastRequest and requests("signin") or requests("account") look
// them up that way.
const QString kSignin = QStringLiteral("/v1/?op=signin");
const QString kAccount = QStringLiteral("/v1/?op=account");

// One stand-in for the whole file; each test clears its faults and the parameters.
class HttpUtilsTest : public ::testing::Test {
protected:
    // gtest runs this before the first test of each suite that uses this fixture, including the
    // suites of the derived fixtures below, so the tests of one suite share one process and its
    // growing list of recorded requests.
    static void SetUpTestSuite() { provider_ = new ProviderProcess(); }
    static void TearDownTestSuite()
    {
        // Reset to null after deleting so that the next suite's SetUpTestSuite starts from an
        // empty slot.
        delete provider_;
        provider_ = nullptr;
    }
    // Several tests overwrite Settings::current (API base, CA file) and do not restore it, so each
    // test points the settings at this process and reinstalls trust again before it runs.
    void SetUp() override
    {
        ASSERT_TRUE(provider_->ready()) << provider_->output().toStdString();
        provider_->useAsApi();
        // Not awaited here: every request must wait for the trust store by itself.
        HttpUtils::installTrust();
        // Drops _key and any other parameter an earlier test set; DefaultParametersBeforeAnyAreSet
        // depends on starting from the defaults.
        HttpUtils::clearParameters();
        HttpUtils::setTimeScale(kScale);
        // Faults set without a "times" count keep applying to later requests until cleared here.
        ASSERT_TRUE(provider_->clearFaults());
    }
    // Back to real limits, so that the plain TEST cases and the fixtures that do not derive from
    // this one see unscaled watchdogs.
    void TearDown() override { HttpUtils::setTimeScale(1); }
    // Every watchdog at a tenth of its length; rows below are multiples of the constants.
    static constexpr double kScale = 0.1;
    // The watchdog lengths in force under the current time scale. At kScale 0.1, a receive limit
    // of 10000 ms would come out near 1000 ms, and the fault rows are built as multiples of that
    // figure.
    static int receiveMs() { return HttpUtils::scaled(HttpUtils::kReceiveTimeoutMs); }
    static int deadlineMs() { return HttpUtils::scaled(HttpUtils::kTotalDeadlineMs); }
    // Blocks on the coroutine through testsupport::run, so the test gets a finished Result. That
    // Result holds either a failure text or the optional data of the answer.
    static Result<std::optional<Json>> post(const QString &path, std::optional<HttpData> data = {})
    {
        return testsupport::run(HttpUtils::post(path, std::move(data)));
    }
    static Result<std::optional<Json>> get(const QString &path, std::optional<HttpData> data = {})
    {
        return testsupport::run(HttpUtils::get(path, std::move(data)));
    }
    // Returns the newest request recorded under op, or an empty object when there is none. The
    // value lookups that follow then yield empty strings, so an expectation fails instead of
    // reading out of range.
    static QJsonObject lastRequest(const QString &op)
    {
        const QJsonArray all = provider_->requests(op);
        return all.isEmpty() ? QJsonObject() : all.last().toObject();
    }
    static ProviderProcess *provider_;
};
// Definition of the static pointer that the suite setup fills and the teardown clears.
ProviderProcess *HttpUtilsTest::provider_ = nullptr;

// ---- outcomes of one request, by the fault the stand-in is asked for ----

struct FaultCase {
    const char *name;
    // An empty kind means no fault is set, and params, msTimesReceive and chunksTimesDeadline are
    // then not used.
    const char *kind;  // "" for none
    QMap<QString, QString> params;
    bool ok;
    // Checked against r.error() exactly on failure rows. On success rows, a non-empty value is a
    // key the returned data must contain, and an empty value means the result carries no data at
    // all.
    const char *errorOrKey;  // failure text, or the data key that must be present ("" = no data)
    // Besides needing this text, the test forbids each watchdog phrase this text does not contain,
    // so a row fails if some other watchdog ended the request.
    const char *logged = ""; // what the request log must say about the failure ("": no watchdog fired)
    // For example, 5 with a receive time-out of 1000 ms sends "ms" as 5000.
    double msTimesReceive = 0;  // when set, the fault's "ms" is this many receive time-outs
    // Needs msTimesReceive as well, because the chunk count is divided by the computed ms.
    double chunksTimesDeadline = 0;  // when set, "chunks" spans this many total deadlines
};

// Combines the shared provider fixture with the FaultCase rows of the Envelope instantiation.
class HttpFaultTest : public HttpUtilsTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(HttpFaultTest, SigninOutcome)
{
    const FaultCase &c = GetParam();
    if (*c.kind) {
        QMap<QString, QString> params = c.params;
        // ms is computed for every row and is 0 when msTimesReceive is unset. It is only inserted
        // and used as a divisor when the row asks for it.
        const int ms = int(c.msTimesReceive * receiveMs());
        if (c.msTimesReceive > 0)
            params.insert(QStringLiteral("ms"), QString::number(ms));
        if (c.chunksTimesDeadline > 0)
            params.insert(QStringLiteral("chunks"), QString::number(int(c.chunksTimesDeadline * deadlineMs() / ms) + 1));
        // The fault applies to the signin operation only. Rows with an empty kind hit the
        // provider's normal sign-in answer.
        ASSERT_TRUE(provider_->setFault(QStringLiteral("signin"), QString::fromLatin1(c.kind), params));
    }
    // A known common _key is set before the request. A successful sign-in returns a key of its
    // own, and the final check shows that the transport does not store it into the parameters.
    HttpUtils::setParameter(QStringLiteral("_key"), QStringLiteral("before"));
    const HttpData before = HttpUtils::parameters();

    // Collects the log output from here until it goes out of scope, so it holds only this
    // request's lines.
    LogCapture log;
    const auto r = post(kSignin);

    ASSERT_EQ(r.ok(), c.ok) << r.error().toStdString();
    // Each failure comes from the watchdog or limit the row names, not another one.
    if (*c.logged) {
        EXPECT_TRUE(log.text().contains(QLatin1String(c.logged))) << log.text().toStdString();
    }
    // For the Stall row, the logged text "failed: receive time-out" contains "time-out". Only
    // "deadline passed" and "over the limit" must then be absent.
    for (const char *other : {"time-out", "deadline passed", "over the limit"}) {
        if (!QByteArray(c.logged).contains(other)) {
            EXPECT_FALSE(log.text().contains(QLatin1String(other))) << other << log.text().toStdString();
        }
    }
    if (c.ok) {
        if (*c.errorOrKey) {
            ASSERT_TRUE(r.value().has_value());
            // dump() prints the whole data object when the key is missing.
            EXPECT_TRUE(r.value()->contains(c.errorOrKey)) << r.value()->dump();
        } else {
            // An answer whose status is success but which has no data field yields an empty
            // optional, not an empty object.
            EXPECT_FALSE(r.value().has_value());
        }
    } else {
        EXPECT_EQ(r.error().toStdString(), c.errorOrKey);
    }
    // Whatever the outcome, the common parameters stay as they were.
    EXPECT_EQ(HttpUtils::parameters(), before);
}

using P = QMap<QString, QString>;
// Each row's name becomes the test name suffix, so names must be unique and usable as identifiers.
// Among the watchdog rows, SilenceMidAnswer waits 1.5 receive time-outs between chunks and fails.
// SlowDrip waits half a time-out between 4 chunks, about two time-outs in all, and succeeds.
INSTANTIATE_TEST_SUITE_P(
        Envelope, HttpFaultTest,
        ::testing::Values(
                FaultCase{"Success", "", {}, true, "_key"},
                FaultCase{"SuccessWithoutData", "body", P{{"body", R"({"status":"success","code":0})"}}, true, ""},
                FaultCase{"RefusalWithMessage", "refuse", P{{"message", "Device banned"}}, false, "Device banned"},
                FaultCase{"RefusalWithoutMessage", "refuse", {}, false, "error"},
                FaultCase{"OtherStatusText", "body", P{{"body", R"({"status":"later","message":"Busy"})"}}, false, "Busy"},
                FaultCase{"HtmlContentType", "html", {}, false, "error"},
                FaultCase{"OtherSuccessStatus", "status", P{{"status", "203"}, {"reason", "Non-Authoritative Information"}},
                          false, "Non-Authoritative Information"},
                FaultCase{"OtherSuccessStatusWithoutText", "status", P{{"status", "203"}, {"reason", ""}}, false, "error"},
                FaultCase{"ServerError", "status", P{{"status", "500"}, {"reason", "Internal Server Error"}}, false, "error"},
                FaultCase{"NotFound", "status", P{{"status", "404"}, {"reason", "Not Found"}}, false, "error"},
                FaultCase{"NonObjectBody", "body", P{{"body", R"([{"status":"success"}])"}}, false, "error"},
                FaultCase{"NotJson", "body", P{{"body", "<<garbage>>"}}, false, "error"},
                FaultCase{"WrongTypes", "body", P{{"body", R"({"status":true,"message":7,"data":{}})"}}, false, "error"},
                FaultCase{"JsonSuffixType", "body",
                          P{{"body", R"({"status":"success","data":{"x":1}})"}, {"content_type", "application/vnd.api+json"}},
                          true, "x"},
                FaultCase{"DroppedConnection", "drop", {}, false, "error"},
                // Silence after the request went out: the receive time-out gives up.
                FaultCase{"Stall", "stall", {}, false, "error", "failed: receive time-out", 5},
                // Headers at once, then more than the receive time-out of silence.
                FaultCase{"SilenceMidAnswer", "drip", P{{"chunks", "2"}}, false, "error", "failed: receive time-out", 1.5},
                // Slow but steady: pieces half a receive time-out apart, longer than it
                // in all, and never cut off.
                FaultCase{"SlowDrip", "drip", P{{"chunks", "4"}}, true, "_key", "", 0.5},
                // Never silent for long, but never done: the total deadline ends it.
                FaultCase{"Trickle", "drip", {}, false, "error", "failed: deadline passed", 0.5, 1.2},
                // Hostile bodies: nested too deep, announced too long, never ending.
                FaultCase{"NestedTooDeep", "deep", P{{"depth", "100000"}}, false, "error"},
                FaultCase{"AnnouncedOverTheCap", "huge", P{{"bytes", "300000000"}}, false, "error", "over the limit"},
                FaultCase{"EndlessBody", "endless", {}, false, "error", "over the limit"}),
        [](const auto &info) { return std::string(info.param.name); });

// An answer past the cap is cut off while it arrives: what was read stays near the cap,
// and an announced length over it is refused at once.
TEST_F(HttpUtilsTest, OversizedAnswersStopAtTheCap)
{
    // The real time limits here, so that only the cap can end these transfers even on a
    // loaded machine; on loopback an answer reaches the cap in milliseconds.
    HttpUtils::setTimeScale(1);
    // mostRead 0 means the answer must be refused by its announced length before reading.
    // Otherwise it is the most bytes the log may report as read.
    struct Case {
        const char *kind;
        P params;
        qint64 mostRead;
    };
    // "huge" announces one byte over kMaxAnswerBytes, and "endless" never stops sending. A limit
    // of twice the cap leaves room for Qt's read pieces overshooting.
    const Case cases[] = {
        {"huge", P{{"bytes", QString::number(HttpUtils::kMaxAnswerBytes + 1)}}, 0},
        // (Qt hands over what it read in pieces: allow a few beyond the cap.)
        {"endless", {}, 2 * HttpUtils::kMaxAnswerBytes},
    };
    // Captures the read count from a line such as "over the limit of N bytes (M read)". It is
    // static, so it is compiled once.
    static const QRegularExpression readCount(QStringLiteral("over the limit of \\d+ bytes \\((\\d+) read\\)"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(provider_->setFault(QStringLiteral("signin"), QString::fromLatin1(c.kind), c.params));
        LogCapture log;
        const auto r = post(kSignin);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), QStringLiteral("error"));
        // Matched for both cases but only looked at when a read count is expected.
        const auto m = readCount.match(log.text());
        if (c.mostRead == 0) {
            // The refusal must cite the announced length, which shows it happened before the body
            // was read.
            EXPECT_TRUE(log.text().contains(QLatin1String("announced as"))) << log.text().toStdString();
        } else {
            ASSERT_TRUE(m.hasMatch()) << log.text().toStdString();
            EXPECT_LE(m.captured(1).toLongLong(), c.mostRead);
        }
        // Whatever came is not written to the log either.
        EXPECT_LT(log.text().size(), 64 * 1024);
    }
}

// ---- redirects and origins ----

TEST_F(HttpUtilsTest, RedirectWithinTheOriginIsFollowed)
{
    // times 1 makes only the first sign-in redirect. The follow-up to the same origin, carrying
    // again=1, is then answered normally instead of redirecting forever.
    ASSERT_TRUE(provider_->setFault(QStringLiteral("signin"), QStringLiteral("redirect"),
                                    P{{"location", provider_->baseUrl() + kSignin + QStringLiteral("&UUID=u1&again=1")},
                                      {"times", "1"}}));
    HttpData body;
    body.insert(QStringLiteral("devicemodel"), QStringLiteral("m1"));
    const auto r = post(kSignin, body);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    const QJsonObject seen = lastRequest(QStringLiteral("signin"));
    // again=1 reaching the provider proves the redirect was followed, not just accepted as a
    // reply.
    EXPECT_EQ(seen.value(QStringLiteral("query")).toObject().value(QStringLiteral("again")).toString(), QStringLiteral("1"));
    // A 307 keeps the method and the form.
    EXPECT_EQ(seen.value(QStringLiteral("form")).toObject().value(QStringLiteral("devicemodel")).toString(), QStringLiteral("m1"));
}

// The second process is trusted by pointing caFile at its CA and reinstalling. The sign-in at the
// end of this setup shows the first process is still reachable afterward, so a refusal below
// cannot come from trust.
TEST_F(HttpUtilsTest, RedirectToAnotherOriginSendsNothingThere)
{
    // A second server the client trusts as well, so only the origin rule can stop it.
    ProviderProcess other;
    ASSERT_TRUE(other.ready()) << other.output().toStdString();
    tarnfly::Settings s = tarnfly::Settings::current();
    s.caFile = other.caFile();
    tarnfly::Settings::setCurrent(s);
    HttpUtils::installTrust();
    provider_->useAsApi();
    ASSERT_TRUE(testsupport::run(HttpUtils::post(kSignin)).ok());

    // The three redirect statuses are checked one after another. Each must be refused the same way
    // whether or not the client would keep the method and the form.
    for (const char *status : {"307", "302", "308"}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(provider_->setFault(QStringLiteral("signin"), QStringLiteral("redirect"),
                                        P{{"location", other.baseUrl() + kSignin}, {"status", QString::fromLatin1(status)}}));
        HttpData form;
        form.insert(QStringLiteral("email"), QStringLiteral("member@example.com"));
        // A form with an email and a password, so that any leak to the other origin would carry
        // credentials.
        form.insert(QStringLiteral("passwd"), QStringLiteral("0123456789abcdef"));
        LogCapture log;
        const auto r = post(kSignin, form);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), QStringLiteral("error"));
        EXPECT_TRUE(log.text().contains(QLatin1String("redirect to another origin refused"))) << log.text().toStdString();
    }
    // Checked after all three statuses: the other process recorded no sign-in at all, so neither
    // the form nor the query parameters reached it.
    EXPECT_TRUE(other.requests(QStringLiteral("signin")).isEmpty());
}

TEST(HttpOriginTest, OnlyHttpsBasesOrLoopbackAreUsed)
{
    struct Case {
        const char *api;
        const char *web;
        bool fine;
    };
    const Case cases[] = {
        {"https://api.example.org", "https://www.example.org", true},
        {"https://127.0.0.1:4443", "https://localhost:4443", true},
        {"http://127.0.0.1:8080", "http://localhost:8080", true},
        {"http://[::1]:8080", "https://www.example.org", true},
        {"http://api.example.org", "https://www.example.org", false},
        {"https://api.example.org", "http://www.example.org", false},
        {"http://10.0.0.1", "https://www.example.org", false},
        {"ftp://api.example.org", "https://www.example.org", false},
        {"api.example.org", "https://www.example.org", false},
        {"", "https://www.example.org", false},
    };
    // Each row starts from the saved settings and changes only the two bases.
    const tarnfly::Settings saved = tarnfly::Settings::current();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.api) + " " + c.web);
        tarnfly::Settings s = saved;
        s.apiBase = QString::fromLatin1(c.api);
        s.webBase = QString::fromLatin1(c.web);
        tarnfly::Settings::setCurrent(s);
        const QString problem = HttpUtils::baseProblem();
        EXPECT_EQ(problem.isEmpty(), c.fine) << problem.toStdString();
        if (!c.fine) {
            EXPECT_TRUE(problem.contains(QLatin1String(c.api)) || problem.contains(QLatin1String(c.web)))
                    << problem.toStdString();
        }
    }
    // A request to a base that is refused fails without going out.
    tarnfly::Settings s = saved;
    s.apiBase = QStringLiteral("http://api.example.org");
    tarnfly::Settings::setCurrent(s);
    LogCapture log;
    const auto r = testsupport::run(HttpUtils::post(kSignin));
    // Restored before the assertions, so that a failing ASSERT cannot return with the refused base
    // still current.
    tarnfly::Settings::setCurrent(saved);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), QStringLiteral("error"));
    EXPECT_TRUE(log.text().contains(QLatin1String("request refused"))) << log.text().toStdString();
    // The refused URL never appears as a POST line, which shows nothing was sent.
    EXPECT_FALSE(log.text().contains(QLatin1String("POST http://api.example.org"))) << log.text().toStdString();
}

// The app itself refuses such a base at start, with the reason, before any request.
TEST(HttpOriginTest, TheAppDoesNotStartOnAPlainBase)
{
    // The app binary is looked up in the build tree, and the test is skipped when it is not there.
    const QString program = QDir(testsupport::buildDir()).filePath(QStringLiteral("bin/tarnfly"));
    if (!QFile::exists(program))
        GTEST_SKIP() << "the app is not built: " << program.toStdString();
    struct Case {
        const char *variable;
        const char *value;
    };
    // Each variable is tested alone, and each must stop the start on its own.
    for (const Case &c : {Case{"TARNFLY_API_BASE", "http://api.example.org"}, Case{"TARNFLY_WEB_BASE", "http://www.example.org"}}) {
        SCOPED_TRACE(c.variable);
        // A fresh home per case keeps user configuration out and lets the check at the end see
        // whether anything was created. The offscreen platform lets the window run without a
        // display.
        QTemporaryDir home;
        QProcessEnvironment env;
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QString::fromLatin1(c.variable), QString::fromLatin1(c.value));
        QProcess app;
        app.setProcessEnvironment(env);
        app.start(program, {});
        // It says why on the terminal and stays on its error window until closed.
        QString said;
        // readAllStandardError returns only new bytes, so the text is accumulated until both
        // "cannot start" and the refused base appear, for at most 30 seconds.
        const bool told = testsupport::waitUntil(
            [&] {
                said += QString::fromLocal8Bit(app.readAllStandardError());
                return said.contains(QStringLiteral("cannot start")) && said.contains(QLatin1String(c.value));
            },
            30000);
        // Still running means it waits on its error window instead of exiting. It is then killed,
        // and the test waits up to 10 seconds for it to finish.
        EXPECT_EQ(app.state(), QProcess::Running) << "the error window stays up";
        app.kill();
        app.waitForFinished(10000);
        EXPECT_TRUE(told) << said.toStdString();
        // No Tarnfly folder under the config directory shows that the refusal came before any
        // storage was created.
        EXPECT_FALSE(QDir(home.filePath(QStringLiteral("config"))).exists(QStringLiteral("Tarnfly"))) << "the store was made";
    }
}

// ---- parameters ----

TEST_F(HttpUtilsTest, DefaultParametersBeforeAnyAreSet)
{
    get(kAccount);
    // Read from what the provider recorded, so these are the parameters actually sent, not what
    // HttpUtils reports.
    const QJsonObject query = lastRequest(QStringLiteral("account")).value(QStringLiteral("query")).toObject();
    EXPECT_EQ(query.value(QStringLiteral("op")).toString(), QStringLiteral("account"));
    EXPECT_EQ(query.value(QStringLiteral("UUID")).toString(), QStringLiteral("c31e7a9f5b2d4c6e8a0b3f5d7c9e1a2b"));
    EXPECT_EQ(query.value(QStringLiteral("platform")).toString(), QStringLiteral("4"));
    EXPECT_EQ(query.value(QStringLiteral("version")).toString(), QStringLiteral("1.0.0"));
    EXPECT_EQ(query.value(QStringLiteral("code")).toString(), QStringLiteral("1"));
    EXPECT_EQ(query.value(QStringLiteral("lang")).toString(), QStringLiteral("zh"));
    // clearParameters in SetUp removed any _key, and the defaults add none.
    EXPECT_FALSE(query.contains(QStringLiteral("_key")));
}

TEST_F(HttpUtilsTest, SetParametersReplaceDefaultsAndSurviveAnyCharacters)
{
    // Contains &, =, +, a space, #, an already-encoded %20, / and ?, plus two non-ASCII
    // characters. Each of these would break a naively built query or form.
    const QString awkward = QStringLiteral("a&b=c+d #e%20f/?\u00e9\u4e2d");
    HttpUtils::setParameter(QStringLiteral("lang"), QStringLiteral("en"));
    HttpUtils::setParameter(QStringLiteral("UUID"), awkward);
    HttpData body;
    body.insert(QStringLiteral("devicemodel"), awkward);
    ASSERT_TRUE(post(kSignin, body).ok());

    const QJsonObject seen = lastRequest(QStringLiteral("signin"));
    const QJsonObject query = seen.value(QStringLiteral("query")).toObject();
    const QJsonObject form = seen.value(QStringLiteral("form")).toObject();
    EXPECT_EQ(query.value(QStringLiteral("lang")).toString(), QStringLiteral("en"));
    EXPECT_EQ(query.value(QStringLiteral("UUID")).toString(), awkward);
    EXPECT_EQ(query.value(QStringLiteral("op")).toString(), QStringLiteral("signin"));
    // POST data goes in the body only; the common parameters stay in the query.
    EXPECT_EQ(form.value(QStringLiteral("devicemodel")).toString(), awkward);
    // Form fields must not leak into the query, and common parameters must not leak into the form.
    EXPECT_FALSE(query.contains(QStringLiteral("devicemodel")));
    EXPECT_FALSE(form.contains(QStringLiteral("UUID")));
    EXPECT_EQ(seen.value(QStringLiteral("content_type")).toString(),
              QStringLiteral("application/x-www-form-urlencoded;charset=utf-8"));
}

// A _key in a GET's data replaces the common one in that request's query only. The stored
// parameter stays "common-key".
TEST_F(HttpUtilsTest, GetDataKeyReplacesTheCommonKeyForThatRequestOnly)
{
    HttpUtils::setParameter(QStringLiteral("_key"), QStringLiteral("common-key"));
    HttpData data;
    data.insert(QStringLiteral("_key"), QStringLiteral("mkey-member-7f3a9c"));
    const auto r = get(kAccount, data);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    // The provider answers account with this email for the member key, which shows the data key
    // was the one used.
    EXPECT_EQ(r.value()->value("email", ""), "member@example.com");
    EXPECT_EQ(lastRequest(QStringLiteral("account")).value(QStringLiteral("query")).toObject().value(QStringLiteral("_key")),
              QStringLiteral("mkey-member-7f3a9c"));
    EXPECT_EQ(HttpUtils::parameters().value(QStringLiteral("_key")), QStringLiteral("common-key"));

    // The next request carries the common key again (refused by the stand-in).
    const auto again = get(kAccount);
    // A request without the data key falls back to the common key, which the provider refuses.
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(lastRequest(QStringLiteral("account")).value(QStringLiteral("query")).toObject().value(QStringLiteral("_key")),
              QStringLiteral("common-key"));
}

TEST_F(HttpUtilsTest, ParameterSetWhileARequestIsInFlightAppliesFromTheNextOne)
{
    // A stall of half a receive time-out delays the first sign-in but does not time it out. times
    // 1 leaves the "next" request undelayed.
    ASSERT_TRUE(provider_->setFault(QStringLiteral("signin"), QStringLiteral("stall"),
                                    P{{"ms", QString::number(receiveMs() / 2)}, {"times", "1"}}));
    HttpUtils::setParameter(QStringLiteral("lang"), QStringLiteral("zh"));
    // Filled by the in-flight coroutine when its post finishes.
    std::optional<Result<std::optional<Json>>> first;
    // Each request marks its form, so that it is found among earlier tests' sign-ins.
    const auto marked = [](const char *mark) {
        HttpData form;
        form.insert(QStringLiteral("devicemodel"), QString::fromLatin1(mark));
        return form;
    };
    // Scans every recorded sign-in for the one with this devicemodel. It returns an empty string
    // until that request has been recorded.
    const auto langOf = [](const char *mark) {
        for (const QJsonValue &v : provider_->requests(QStringLiteral("signin"))) {
            const QJsonObject r = v.toObject();
            if (r.value(QStringLiteral("form")).toObject().value(QStringLiteral("devicemodel")).toString() == QLatin1String(mark))
                return r.value(QStringLiteral("query")).toObject().value(QStringLiteral("lang")).toString();
        }
        return QString();
    };
    // The closure must outlive the coroutine it starts (it holds the captures).
    const auto start = [&]() -> QCoro::Task<void> { first.emplace(co_await HttpUtils::post(kSignin, marked("in-flight"))); };
    // The task is kept in a variable so the running coroutine is not discarded while it waits.
    auto inFlight = start();
    // Relies on the provider recording a request when it arrives, before the stall. Once the
    // in-flight query is on record, changing lang can no longer affect it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !langOf("in-flight").isEmpty(); }));
    HttpUtils::setParameter(QStringLiteral("lang"), QStringLiteral("en"));
    ASSERT_TRUE(post(kSignin, marked("next")).ok());
    ASSERT_TRUE(testsupport::waitUntil([&] { return first.has_value(); }));
    EXPECT_TRUE(first->ok()) << first->error().toStdString();

    // The in-flight request kept the value in force when it was sent, while the later one picked
    // up the change.
    EXPECT_EQ(langOf("in-flight"), QStringLiteral("zh"));
    EXPECT_EQ(langOf("next"), QStringLiteral("en"));
}

// ---- connection failures ----

TEST_F(HttpUtilsTest, RefusedConnectionFails)
{
    // Listening on port 0 gets a free port from the system. Closing the server at the end of the
    // block leaves nothing listening on that port for the request to reach.
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    } // closed again: nothing listens there now
    tarnfly::Settings s = tarnfly::Settings::current();
    s.apiBase = QStringLiteral("https://127.0.0.1:%1").arg(port);
    tarnfly::Settings::setCurrent(s);
    const auto r = post(kSignin);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), QStringLiteral("error"));
}

TEST_F(HttpUtilsTest, PeerThatNeverAnswersTheHandshakeHitsTheConnectTimeOut)
{
    // Accepts the TCP connection and says nothing: TLS never comes up.
    QTcpServer mute;
    ASSERT_TRUE(mute.listen(QHostAddress::LocalHost, 0));
    // The unique_ptrs own the accepted sockets and keep them open until the test ends, so the
    // client sees a silent peer rather than a closed connection.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    QObject::connect(&mute, &QTcpServer::newConnection, [&] {
        // Drains every pending connection, in case the client connects more than once.
        while (QTcpSocket *s = mute.nextPendingConnection())
            held.emplace_back(s);
    });
    tarnfly::Settings s = tarnfly::Settings::current();
    s.apiBase = QStringLiteral("https://127.0.0.1:%1").arg(mute.serverPort());
    tarnfly::Settings::setCurrent(s);
    LogCapture log;
    const auto r = post(kSignin);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), QStringLiteral("error"));
    // A non-empty list shows the TCP connection was made, so the failure lies in the TLS stage
    // that followed.
    EXPECT_FALSE(held.empty());
    EXPECT_TRUE(log.text().contains(QLatin1String("failed: connect time-out"))) << log.text().toStdString();
}

// One row per kind of bad certificate the provider can be started with.
struct CertCase {
    const char *mode;    // the stand-in's --cert
    const char *reason;  // part of the handshake error
};

// Not derived from HttpUtilsTest, so this suite starts its own process per row at the real time
// scale, without clearing parameters.
class HttpCertificateTest : public ::testing::TestWithParam<CertCase> {};

TEST_P(HttpCertificateTest, CertificateTheClientMustNotAcceptFails)
{
    // A second process serves the bad certificate, and useAsApi makes it the API target for this
    // request.
    ProviderProcess bad({QStringLiteral("--cert"), QString::fromLatin1(GetParam().mode)});
    ASSERT_TRUE(bad.ready()) << bad.output().toStdString();
    bad.useAsApi();
    HttpUtils::installTrust(); // its CA is trusted; the served certificate still is not good
    LogCapture log;
    const auto r = testsupport::run(HttpUtils::post(kSignin));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), QStringLiteral("error"));
    // Refused in the handshake, not for some other reason.
    EXPECT_TRUE(log.text().contains(QLatin1String("SSL handshake failed"))) << log.text().toStdString();
    // The reason fragment ties the failure to the specific certificate fault: issuer, expiry or
    // host name.
    EXPECT_TRUE(log.text().contains(QLatin1String(GetParam().reason))) << log.text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Tls, HttpCertificateTest,
                         ::testing::Values(CertCase{"untrusted", "issuer certificate"}, CertCase{"expired", "expired"},
                                           CertCase{"wronghost", "host name did not match"}),
                         [](const auto &info) { return std::string(info.param.mode); });

// The provider's CA is added to the default configuration without dropping any system authority,
// since each system CA is checked to still be present.
TEST_F(HttpUtilsTest, InstalledTrustAddsToTheSystemAuthorities)
{
    testsupport::run(HttpUtils::trustReady());
    const QList<QSslCertificate> trusted = QSslConfiguration::defaultConfiguration().caCertificates();
    const QList<QSslCertificate> ours = QSslCertificate::fromPath(provider_->caFile());
    ASSERT_EQ(ours.size(), 1);
    EXPECT_TRUE(trusted.contains(ours.first()));
    for (const QSslCertificate &system : QSslConfiguration::systemCaCertificates())
        ASSERT_TRUE(trusted.contains(system)) << system.subjectDisplayName().toStdString();

    // A CA file that cannot be read changes nothing: still verified, still trusted.
    tarnfly::Settings s = tarnfly::Settings::current();
    // A missing file in the provider's directory stands for a CA file that cannot be read.
    s.caFile = QDir(provider_->dir()).filePath(QStringLiteral("missing.pem"));
    tarnfly::Settings::setCurrent(s);
    HttpUtils::installTrust();
    testsupport::run(HttpUtils::trustReady());
    EXPECT_EQ(QSslConfiguration::defaultConfiguration().caCertificates(), trusted);
    // Peer verification stays at AutoVerifyPeer, and the list is unchanged, so the earlier trust
    // is kept. The sign-in that follows shows it still works.
    EXPECT_EQ(QSslConfiguration::defaultConfiguration().peerVerifyMode(), QSslSocket::AutoVerifyPeer);
    EXPECT_TRUE(post(kSignin).ok());
}

// A start holds the reading of the CA file until its first frame is out: nothing reads
// while held. Releasing starts it, and so does a request that comes first, which must
// not wait for a release that may never come.
TEST_F(HttpUtilsTest, HeldTrustLoadWaitsForReleaseOrTheFirstRequest)
{
    // Waits for the load started in SetUp, so that it does not count as reading while held.
    testsupport::run(HttpUtils::trustReady());
    for (const bool requestFirst : {false, true}) {
        SCOPED_TRACE(requestFirst ? "a request comes first" : "released");
        // Lets any pool work finish, so the active-thread count below reflects only what happens
        // after the hold.
        QThreadPool::globalInstance()->waitForDone();
        HttpUtils::holdTrustLoads(true);
        HttpUtils::installTrust();
        // While held, installTrust must start no read in the global thread pool.
        EXPECT_EQ(QThreadPool::globalInstance()->activeThreadCount(), 0) << "read while held";
        if (requestFirst) {
            // The request must start the load itself and succeed, instead of waiting for a
            // release.
            EXPECT_TRUE(post(kSignin).ok());
        } else {
            HttpUtils::holdTrustLoads(false);
            testsupport::run(HttpUtils::trustReady());
        }
        // Released in both branches, so no hold carries into the next loop pass or the next test.
        HttpUtils::holdTrustLoads(false);
        const QList<QSslCertificate> ours = QSslCertificate::fromPath(provider_->caFile());
        ASSERT_EQ(ours.size(), 1);
        EXPECT_TRUE(QSslConfiguration::defaultConfiguration().caCertificates().contains(ours.first()));
    }
}

// ---- request log ----

TEST_F(HttpUtilsTest, RequestLogShowsUrisAndBodiesButNoKeys)
{
    // Held in an optional so the capture can end at reset, before the assertions' own output is
    // written.
    std::optional<LogCapture> log(std::in_place);
    HttpUtils::setParameter(QStringLiteral("_key"), QStringLiteral("mkey-member-7f3a9c"));
    const auto account = get(kAccount);
    const auto guest = post(kSignin);
    HttpData data;
    // A per-request key, distinct from the common one, so both can be checked for absence.
    data.insert(QStringLiteral("_key"), QStringLiteral("mkey-vip-41d2e8"));
    get(kAccount, data);
    // A failed answer too: Qt's own error text carries the URL.
    EXPECT_TRUE(provider_->setFault(QStringLiteral("account"), QStringLiteral("status"),
                                    P{{"status", "500"}, {"reason", "Internal Server Error"}}));
    // The account fault returns 500. Its Qt error text includes the URL, so the failure path's
    // masking is exercised too.
    const auto failed = get(kAccount);

    const QString all = log->text();
    log.reset();
    ASSERT_TRUE(account.ok());
    ASSERT_TRUE(guest.ok());
    ASSERT_FALSE(failed.ok());
    // The key the provider returned in the guest sign-in data, which the answer log must also
    // hide.
    const QString guestKey = QString::fromStdString(guest.value()->at("_key").get<std::string>());

    EXPECT_FALSE(all.contains(QLatin1String("mkey-member-7f3a9c"))) << all.toStdString();
    EXPECT_FALSE(all.contains(QLatin1String("mkey-vip-41d2e8"))) << all.toStdString();
    EXPECT_FALSE(all.contains(guestKey)) << all.toStdString();
    // The log is there: URIs with the operation and the answer bodies (without keys).
    EXPECT_TRUE(all.contains(QLatin1String("console.http POST https://127.0.0.1"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QLatin1String("op=signin"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QLatin1String("\"email\":\"member@example.com\""))) << all.toStdString();
    // The parameter name is logged, while its value is absent as checked above.
    EXPECT_TRUE(all.contains(QLatin1String("set http param _key:"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QLatin1String("failed:"))) << all.toStdString();
}

// maskForLog replaces the values of _key, passwd and password with six asterisks, both in query
// strings and in JSON. Names must match exactly, so my_key and key stay visible. Empty values stay
// empty, and non-string JSON values are masked as well.
TEST(HttpMaskTest, SecretsAreMaskedInQueriesAndJson)
{
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"https://h/v1/?op=x&_key=abc&lang=en", "https://h/v1/?op=x&_key=******&lang=en"},
        {"https://h/v1/?_key=abc", "https://h/v1/?_key=******"},
        {"https://h/v1/?op=x&_key=", "https://h/v1/?op=x&_key="},
        {"a=1&passwd=0123abcd&password=p%20w", "a=1&passwd=******&password=******"},
        {"https://h/v1/?op=x&my_key=abc", "https://h/v1/?op=x&my_key=abc"},
        {R"({"_key":"k1","email":"e"})", R"({"_key":"******","email":"e"})"},
        {R"({"data":{"_key" : "k\"1", "x":[{"password":"p"}]}})", R"({"data":{"_key" : "******", "x":[{"password":"******"}]}})"},
        {R"({"_key":12345,"passwd":true})", R"({"_key":******,"passwd":******})"},
        {R"({"_key":""})", R"({"_key":""})"},
        {R"({"key":"visible"})", R"({"key":"visible"})"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HttpUtils::maskForLog(QString::fromUtf8(c.in)).toStdString(), c.out) << c.in;
}

// answerForLog decodes the answer before masking, so escaped key names are still caught. For op
// accelerate the whole data value is hidden whatever its type. Other ops keep their data, and
// bodies that are not JSON are masked as text.
TEST(HttpMaskTest, AnswersAreMaskedOnTheDecodedObject)
{
    struct Case {
        const char *op;
        const char *body;
        const char *secret;  // must not be shown
        const char *shown;   // must be shown
    };
    const Case cases[] = {
        // However the key is spelled in the text, it is the key once decoded.
        {"signin", R"({"status":"success","data":{"\u005fkey":"k-escaped-5e1f","email":"a@b.c"}})", "k-escaped-5e1f", R"("email":"a@b.c")"},
        {"signin", R"({"status":"success","data":{"\u005f\u006bey":12345}})", "12345", R"("_key":"******")"},
        {"login", R"({"data":[{"passwor\u0064":"hunter2"},{"passwd":"abc123"}]})", "hunter2", R"("passwd":"******")"},
        // The node's parameters (encrypted with the key every copy holds) are hidden whole.
        {"accelerate", R"({"status":"success","code":0,"data":"Tm9kZVNlY3JldA=="})", "Tm9kZVNlY3JldA", R"("data":"******")"},
        {"accelerate", R"({"status":"success","data":{"password":"p","port":8388}})", "8388", R"("status":"success")"},
        // Other answers keep their data; an empty key stays visibly empty.
        {"nodelist", R"({"status":"success","data":"Tm9kZVNlY3JldA==","_key":""})", "******", R"("data":"Tm9kZVNlY3JldA==")"},
        // Not JSON: masked as text.
        {"signin", "<html>_key=abc\"_key\":\"k9\"</html>", "k9", "_key="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        const QString logged = HttpUtils::answerForLog(QString::fromLatin1(c.op), QByteArray(c.body));
        EXPECT_FALSE(logged.contains(QLatin1String(c.secret))) << logged.toStdString();
        EXPECT_TRUE(logged.contains(QLatin1String(c.shown))) << logged.toStdString();
    }

    // Only a bounded prefix of a long body is logged, whether it decodes or not.
    for (const QByteArray &body : {QByteArray(R"({"status":"success","data":")") + QByteArray(500000, 'x') + "\"}",
                                   QByteArray(500000, 'y')}) {
        const QString logged = HttpUtils::answerForLog(QStringLiteral("article"), body);
        EXPECT_LE(logged.size(), HttpUtils::kLoggedBodyChars + 64);
        EXPECT_TRUE(logged.endsWith(QStringLiteral("(%1 bytes in all)").arg(body.size()))) << logged.right(80).toStdString();
    }
}

// A _key written with a unicode escape in the body is still returned as the key, but appears
// masked in the log.
TEST_F(HttpUtilsTest, AnEscapedKeyIsTakenButNotLogged)
{
    ASSERT_TRUE(provider_->setFault(
            QStringLiteral("signin"), QStringLiteral("body"),
            P{{"body", R"({"status":"success","code":0,"data":{"\u005fkey":"k-escaped-5e1f","email":"a@b.c"}})"}}));
    LogCapture log;
    const auto r = post(kSignin);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(r.value()->value("_key", ""), "k-escaped-5e1f");
    EXPECT_FALSE(log.text().contains(QLatin1String("k-escaped-5e1f"))) << log.text().toStdString();
    EXPECT_TRUE(log.text().contains(QLatin1String(R"("_key":"******")"))) << log.text().toStdString();
}

TEST_F(HttpUtilsTest, NodeParametersAreNotLogged)
{
    LogCapture log;
    HttpData data;
    data.insert(QStringLiteral("node_id"), QStringLiteral("102"));
    const auto r = post(QStringLiteral("/v1/?op=accelerate"), data);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    // The accelerate answer's data is a single string, and only its first 16 characters are looked
    // for in the log.
    ASSERT_TRUE(r.value() && r.value()->is_string());
    const QString sealed = QString::fromStdString(r.value()->get<std::string>());
    // Over 16 characters, so the prefix searched for is a true part of the value and not all of
    // it.
    ASSERT_GT(sealed.size(), 16);
    EXPECT_FALSE(log.text().contains(sealed.left(16))) << log.text().toStdString();
    EXPECT_TRUE(log.text().contains(QLatin1String("op=accelerate"))) << log.text().toStdString();
}

// ---- downloads ----

class DownloadTest : public HttpUtilsTest {
protected:
    // The base SetUp runs first, so its ASSERTs stop the test if the provider is not ready. The
    // file is then written into the provider's download directory for it to serve.
    void SetUp() override
    {
        HttpUtilsTest::SetUp();
        ASSERT_TRUE(QDir(provider_->dir()).mkpath(QStringLiteral("download")));
        ASSERT_TRUE(target_.isValid());
        // 200000 bytes cycling 'a' to 'z', so byte i is 'a' + i % 26. For example, byte 27 is 'b'.
        served_ = QByteArray(200000, '\0');
        for (int i = 0; i < served_.size(); ++i)
            served_[i] = char('a' + i % 26);
        writeFile(QDir(provider_->dir()).filePath(QStringLiteral("download/rules.acl")), served_);
    }
    static void writeFile(const QString &path, const QByteArray &data)
    {
        // Opening WriteOnly truncates, so "old content" fully replaces what was there. An ASSERT
        // failure returns only from this helper.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    static QByteArray readFile(const QString &path)
    {
        QFile f(path);
        // An unreadable or missing file reads as empty, which never equals "old content".
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString url(const char *name) const { return provider_->baseUrl() + QStringLiteral("/download/") + QLatin1String(name); }
    QString savePath() const { return QDir(target_.path()).filePath(QStringLiteral("china-list.acl")); }
    // Hidden files are included, so a temporary or partial file left beside the target would show
    // up.
    QStringList leftovers() const { return QDir(target_.path()).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir target_;
    QByteArray served_;
};

TEST_F(DownloadTest, SuccessWritesTheWholeFile)
{
    writeFile(savePath(), "old content");
    const auto r = testsupport::run(HttpUtils::downloadFile(url("rules.acl"), savePath()));
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_TRUE(r.value());
    EXPECT_EQ(readFile(savePath()), served_);
    // Only the target remains, with no partial or temporary file next to it.
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral("china-list.acl")});
}

struct DownloadFailure {
    const char *name;
    const char *file;
    const char *kind;
    QMap<QString, QString> params;
    const char *error;
    // nullptr means no checksum is checked.
    const char *crc = nullptr;  // the checksum the file must have, if any
};

class DownloadFailureTest : public DownloadTest, public ::testing::WithParamInterface<DownloadFailure> {};

TEST_P(DownloadFailureTest, FailureLeavesTheOldFileAlone)
{
    const DownloadFailure &c = GetParam();
    if (*c.kind) {
        ASSERT_TRUE(provider_->setFault(QStringLiteral("/download/"), QString::fromLatin1(c.kind), c.params));
    }
    writeFile(savePath(), "old content");
    // A value containing ':' is taken as a whole address with its placeholders filled in.
    // Otherwise it is a file name under the provider's /download/ path.
    QString source = QString::fromLatin1(c.file).contains(QLatin1Char(':')) ? QString::fromLatin1(c.file) : url(c.file);
    source.replace(QLatin1String("{base}"), provider_->baseUrl());
    // {plain} is the provider's base with https switched to http, used to check that plain http is
    // refused.
    source.replace(QLatin1String("{plain}"), provider_->baseUrl().replace(QLatin1String("https:"), QLatin1String("http:")));
    HttpUtils::DownloadCheck check;
    if (c.crc)
        check.crc32 = QString::fromLatin1(c.crc);
    const auto r = testsupport::run(HttpUtils::downloadFile(source, savePath(), check));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().toStdString(), c.error);
    // A failed download must leave the previous file untouched and leave nothing else in the
    // directory.
    EXPECT_EQ(readFile(savePath()), QByteArray("old content"));
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral("china-list.acl")});
}

TEST_F(DownloadTest, AStalledServerFailsTheDownloadInsteadOfHangingIt)
{
    // Downloads tolerate a longer silence than answers: shrink it further here.
    HttpUtils::setTimeScale(0.02);
    const int silenceMs = HttpUtils::scaled(HttpUtils::kDownloadSilenceMs);
    ASSERT_TRUE(provider_->setFault(QStringLiteral("/download/"), QStringLiteral("stall"),
                                    {{"ms", QString::number(10 * silenceMs)}}));
    writeFile(savePath(), "old content");
    const auto r = testsupport::run(HttpUtils::downloadFile(url("rules.acl"), savePath()));
    ASSERT_FALSE(r.ok());
    // A stall fails with the general download error text, not with a time-out message.
    EXPECT_EQ(r.error(), QStringLiteral("download file exception"));
    EXPECT_EQ(readFile(savePath()), QByteArray("old content"));

    // A slow body that keeps coming is not silence.
    HttpUtils::setTimeScale(0.05);
    const int slowSilenceMs = HttpUtils::scaled(HttpUtils::kDownloadSilenceMs);
    // The stall fault has no times count, so it must be cleared before the drip is set.
    provider_->clearFaults();
    ASSERT_TRUE(provider_->setFault(QStringLiteral("/download/"), QStringLiteral("drip"),
                                    {{"ms", QString::number(slowSilenceMs / 4)}, {"chunks", "5"}}));
    const auto slow = testsupport::run(HttpUtils::downloadFile(url("rules.acl"), savePath()));
    EXPECT_TRUE(slow.ok()) << slow.error().toStdString();
}

TEST_F(DownloadTest, AMatchingChecksumInstallsTheFile)
{
    writeFile(savePath(), "old content");
    const QString copy = QDir(provider_->dir()).filePath(QStringLiteral("download/rules.acl"));
    // The checksum is computed from the very file the provider serves, so it matches what arrives.
    const QString crc = FileUtils::crc32(copy).value();
    const auto r = testsupport::run(HttpUtils::downloadFile(url("rules.acl"), savePath(), HttpUtils::DownloadCheck{crc}));
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(readFile(savePath()), served_);
}

TEST_F(DownloadTest, AnEndlessDownloadStopsAtTheCap)
{
    ASSERT_TRUE(provider_->setFault(QStringLiteral("/download/"), QStringLiteral("endless")));
    writeFile(savePath(), "old content");
    LogCapture log;
    const auto r = testsupport::run(HttpUtils::downloadFile(url("rules.acl"), savePath()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), QStringLiteral("download file exception"));
    static const QRegularExpression readCount(QStringLiteral("over the limit of \\d+ bytes \\((\\d+) read\\)"));
    const auto m = readCount.match(log.text());
    ASSERT_TRUE(m.hasMatch()) << log.text().toStdString();
    // The endless body must stop within the download cap plus one answer cap of slack for Qt's
    // read pieces.
    EXPECT_LE(m.captured(1).toLongLong(), HttpUtils::kMaxDownloadBytes + HttpUtils::kMaxAnswerBytes);
    EXPECT_EQ(readFile(savePath()), QByteArray("old content"));
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral("china-list.acl")});
}

// Each failure text is "download file exception" except the 203 row, which reports its reason
// text. LocalFileAddress contains ':', so it is used as given. RedirectToAnotherOrigin sends the
// client to a different host and port, which must be refused.
INSTANTIATE_TEST_SUITE_P(
        Download, DownloadFailureTest,
        ::testing::Values(
                DownloadFailure{"NotFound", "missing.acl", "", {}, "download file exception"},
                DownloadFailure{"OtherSuccessStatus", "rules.acl", "status", P{{"status", "203"}, {"reason", "Partial Copy"}},
                                "Partial Copy"},
                DownloadFailure{"ServerError", "rules.acl", "status", P{{"status", "500"}, {"reason", "Oops"}},
                                "download file exception"},
                DownloadFailure{"CutMidBody", "rules.acl", "cut", {}, "download file exception"},
                DownloadFailure{"LocalFileAddress", "file:///etc/hostname", "", {}, "download file exception"},
                // Plain http is refused before anything is fetched.
                DownloadFailure{"PlainHttp", "{plain}/download/rules.acl", "", {}, "download file exception"},
                // The whole file arrives, but it is not the one the list vouches for.
                DownloadFailure{"OtherChecksum", "rules.acl", "", {}, "download file exception", "1234abcd"},
                DownloadFailure{"AnnouncedOverTheCap", "rules.acl", "huge",
                                P{{"bytes", QString::number(HttpUtils::kMaxDownloadBytes + 1)}}, "download file exception"},
                DownloadFailure{"RedirectToAnotherOrigin", "rules.acl", "redirect",
                                P{{"location", "https://localhost:1/download/rules.acl"}}, "download file exception"}),
        [](const auto &info) { return std::string(info.param.name); });

} // namespace
