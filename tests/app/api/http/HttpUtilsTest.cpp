// The transport against the real provider stand-in over TLS on loopback: envelope
// outcomes, faults, time-outs, parameters, the request log and downloads.
#include "LogCapture.h"
#include "api/http/HttpUtils.h"

#include "ProviderProcess.h"
#include "TestSupport.h"

#include "tarnfly/Settings.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QMutex>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

using testsupport::ProviderProcess;

namespace {

const QString kSignin = QStringLiteral("/v1/?op=signin");
const QString kAccount = QStringLiteral("/v1/?op=account");

// One stand-in for the whole file; each test clears its faults and the parameters.
class HttpUtilsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { provider_ = new ProviderProcess(); }
    static void TearDownTestSuite()
    {
        delete provider_;
        provider_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(provider_->ready()) << provider_->output().toStdString();
        provider_->useAsApi();
        HttpUtils::installTrust();
        HttpUtils::clearParameters();
        ASSERT_TRUE(provider_->clearFaults());
    }
    static Result<std::optional<Json>> post(const QString &path, std::optional<HttpData> data = {})
    {
        return testsupport::run(HttpUtils::post(path, std::move(data)));
    }
    static Result<std::optional<Json>> get(const QString &path, std::optional<HttpData> data = {})
    {
        return testsupport::run(HttpUtils::get(path, std::move(data)));
    }
    static QJsonObject lastRequest(const QString &op)
    {
        const QJsonArray all = provider_->requests(op);
        return all.isEmpty() ? QJsonObject() : all.last().toObject();
    }
    static ProviderProcess *provider_;
};
ProviderProcess *HttpUtilsTest::provider_ = nullptr;

// ---- outcomes of one request, by the fault the stand-in is asked for ----

struct FaultCase {
    const char *name;
    const char *kind;  // "" for none
    QMap<QString, QString> params;
    bool ok;
    const char *errorOrKey;  // failure text, or the data key that must be present ("" = no data)
};

class HttpFaultTest : public HttpUtilsTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(HttpFaultTest, SigninOutcome)
{
    const FaultCase &c = GetParam();
    if (*c.kind) {
        ASSERT_TRUE(provider_->setFault(QStringLiteral("signin"), QString::fromLatin1(c.kind), c.params));
    }
    HttpUtils::setParameter(QStringLiteral("_key"), QStringLiteral("before"));
    const HttpData before = HttpUtils::parameters();

    LogCapture log;
    const auto r = post(kSignin);

    ASSERT_EQ(r.ok(), c.ok) << r.error().toStdString();
    // The silent cases fail because the receive watchdog gave up, not for another reason.
    if (QByteArray(c.kind) == "stall" || (QByteArray(c.kind) == "drip" && !c.ok))
        EXPECT_TRUE(log.text().contains(QLatin1String("failed: receive time-out"))) << log.text().toStdString();
    else
        EXPECT_FALSE(log.text().contains(QLatin1String("time-out"))) << log.text().toStdString();
    if (c.ok) {
        if (*c.errorOrKey) {
            ASSERT_TRUE(r.value().has_value());
            EXPECT_TRUE(r.value()->contains(c.errorOrKey)) << r.value()->dump();
        } else {
            EXPECT_FALSE(r.value().has_value());
        }
    } else {
        EXPECT_EQ(r.error().toStdString(), c.errorOrKey);
    }
    // Whatever the outcome, the common parameters stay as they were.
    EXPECT_EQ(HttpUtils::parameters(), before);
}

using P = QMap<QString, QString>;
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
                FaultCase{"Stall", "stall", P{{"ms", "15000"}}, false, "error"},
                // Slow but steady: six pieces a second apart, longer than both time-outs
                // together, and never cut off.
                // Headers at once, then more than the receive time-out of silence.
                FaultCase{"SilenceMidAnswer", "drip", P{{"ms", "4500"}, {"chunks", "2"}}, false, "error"},
                FaultCase{"SlowDrip", "drip", P{{"ms", "1000"}, {"chunks", "7"}}, true, "_key"}),
        [](const auto &info) { return std::string(info.param.name); });

// ---- parameters ----

TEST_F(HttpUtilsTest, DefaultParametersBeforeAnyAreSet)
{
    get(kAccount);
    const QJsonObject query = lastRequest(QStringLiteral("account")).value(QStringLiteral("query")).toObject();
    EXPECT_EQ(query.value(QStringLiteral("op")).toString(), QStringLiteral("account"));
    EXPECT_EQ(query.value(QStringLiteral("UUID")).toString(), QStringLiteral("c31e7a9f5b2d4c6e8a0b3f5d7c9e1a2b"));
    EXPECT_EQ(query.value(QStringLiteral("platform")).toString(), QStringLiteral("4"));
    EXPECT_EQ(query.value(QStringLiteral("version")).toString(), QStringLiteral("1.0.0"));
    EXPECT_EQ(query.value(QStringLiteral("code")).toString(), QStringLiteral("1"));
    EXPECT_EQ(query.value(QStringLiteral("lang")).toString(), QStringLiteral("zh"));
    EXPECT_FALSE(query.contains(QStringLiteral("_key")));
}

TEST_F(HttpUtilsTest, SetParametersReplaceDefaultsAndSurviveAnyCharacters)
{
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
    EXPECT_FALSE(query.contains(QStringLiteral("devicemodel")));
    EXPECT_FALSE(form.contains(QStringLiteral("UUID")));
    EXPECT_EQ(seen.value(QStringLiteral("content_type")).toString(),
              QStringLiteral("application/x-www-form-urlencoded;charset=utf-8"));
}

TEST_F(HttpUtilsTest, GetDataKeyReplacesTheCommonKeyForThatRequestOnly)
{
    HttpUtils::setParameter(QStringLiteral("_key"), QStringLiteral("common-key"));
    HttpData data;
    data.insert(QStringLiteral("_key"), QStringLiteral("mkey-member-7f3a9c"));
    const auto r = get(kAccount, data);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(r.value()->value("email", ""), "member@example.com");
    EXPECT_EQ(lastRequest(QStringLiteral("account")).value(QStringLiteral("query")).toObject().value(QStringLiteral("_key")),
              QStringLiteral("mkey-member-7f3a9c"));
    EXPECT_EQ(HttpUtils::parameters().value(QStringLiteral("_key")), QStringLiteral("common-key"));

    // The next request carries the common key again (refused by the stand-in).
    const auto again = get(kAccount);
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(lastRequest(QStringLiteral("account")).value(QStringLiteral("query")).toObject().value(QStringLiteral("_key")),
              QStringLiteral("common-key"));
}

TEST_F(HttpUtilsTest, ParameterSetWhileARequestIsInFlightAppliesFromTheNextOne)
{
    ASSERT_TRUE(provider_->setFault(QStringLiteral("signin"), QStringLiteral("stall"),
                                    P{{"ms", "1000"}, {"times", "1"}}));
    HttpUtils::setParameter(QStringLiteral("lang"), QStringLiteral("zh"));
    std::optional<Result<std::optional<Json>>> first;
    // The closure must outlive the coroutine it starts (it holds the captures).
    const auto start = [&]() -> QCoro::Task<void> { first.emplace(co_await HttpUtils::post(kSignin)); };
    auto inFlight = start();
    ASSERT_TRUE(testsupport::waitUntil([] { return !HttpUtilsTest::provider_->requests(QStringLiteral("signin")).isEmpty(); }));
    HttpUtils::setParameter(QStringLiteral("lang"), QStringLiteral("en"));
    ASSERT_TRUE(post(kSignin).ok());
    ASSERT_TRUE(testsupport::waitUntil([&] { return first.has_value(); }));
    EXPECT_TRUE(first->ok()) << first->error().toStdString();

    const QJsonArray seen = provider_->requests(QStringLiteral("signin"));
    ASSERT_GE(seen.size(), 2);
    const auto lang = [&](int i) {
        return seen.at(i).toObject().value(QStringLiteral("query")).toObject().value(QStringLiteral("lang")).toString();
    };
    EXPECT_EQ(lang(seen.size() - 2), QStringLiteral("zh"));
    EXPECT_EQ(lang(seen.size() - 1), QStringLiteral("en"));
}

// ---- connection failures ----

TEST_F(HttpUtilsTest, RefusedConnectionFails)
{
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
    std::vector<std::unique_ptr<QTcpSocket>> held;
    QObject::connect(&mute, &QTcpServer::newConnection, [&] {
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
    EXPECT_FALSE(held.empty());
    EXPECT_TRUE(log.text().contains(QLatin1String("failed: connect time-out"))) << log.text().toStdString();
}

struct CertCase {
    const char *mode;    // the stand-in's --cert
    const char *reason;  // part of the handshake error
};

class HttpCertificateTest : public ::testing::TestWithParam<CertCase> {};

TEST_P(HttpCertificateTest, CertificateTheClientMustNotAcceptFails)
{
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
    EXPECT_TRUE(log.text().contains(QLatin1String(GetParam().reason))) << log.text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Tls, HttpCertificateTest,
                         ::testing::Values(CertCase{"untrusted", "issuer certificate"}, CertCase{"expired", "expired"},
                                           CertCase{"wronghost", "host name did not match"}),
                         [](const auto &info) { return std::string(info.param.mode); });

TEST_F(HttpUtilsTest, InstalledTrustAddsToTheSystemAuthorities)
{
    const QList<QSslCertificate> trusted = QSslConfiguration::defaultConfiguration().caCertificates();
    const QList<QSslCertificate> ours = QSslCertificate::fromPath(provider_->caFile());
    ASSERT_EQ(ours.size(), 1);
    EXPECT_TRUE(trusted.contains(ours.first()));
    for (const QSslCertificate &system : QSslConfiguration::systemCaCertificates())
        ASSERT_TRUE(trusted.contains(system)) << system.subjectDisplayName().toStdString();

    // A CA file that cannot be read changes nothing: still verified, still trusted.
    tarnfly::Settings s = tarnfly::Settings::current();
    s.caFile = QDir(provider_->dir()).filePath(QStringLiteral("missing.pem"));
    tarnfly::Settings::setCurrent(s);
    HttpUtils::installTrust();
    EXPECT_EQ(QSslConfiguration::defaultConfiguration().caCertificates(), trusted);
    EXPECT_EQ(QSslConfiguration::defaultConfiguration().peerVerifyMode(), QSslSocket::AutoVerifyPeer);
    EXPECT_TRUE(post(kSignin).ok());
}

// ---- request log ----

TEST_F(HttpUtilsTest, RequestLogShowsUrisAndBodiesButNoKeys)
{
    std::optional<LogCapture> log(std::in_place);
    HttpUtils::setParameter(QStringLiteral("_key"), QStringLiteral("mkey-member-7f3a9c"));
    const auto account = get(kAccount);
    const auto guest = post(kSignin);
    HttpData data;
    data.insert(QStringLiteral("_key"), QStringLiteral("mkey-vip-41d2e8"));
    get(kAccount, data);
    // A failed answer too: Qt's own error text carries the URL.
    EXPECT_TRUE(provider_->setFault(QStringLiteral("account"), QStringLiteral("status"),
                                    P{{"status", "500"}, {"reason", "Internal Server Error"}}));
    const auto failed = get(kAccount);

    const QString all = log->text();
    log.reset();
    ASSERT_TRUE(account.ok());
    ASSERT_TRUE(guest.ok());
    ASSERT_FALSE(failed.ok());
    const QString guestKey = QString::fromStdString(guest.value()->at("_key").get<std::string>());

    EXPECT_FALSE(all.contains(QLatin1String("mkey-member-7f3a9c"))) << all.toStdString();
    EXPECT_FALSE(all.contains(QLatin1String("mkey-vip-41d2e8"))) << all.toStdString();
    EXPECT_FALSE(all.contains(guestKey)) << all.toStdString();
    // The log is there: URIs with the operation and the answer bodies (without keys).
    EXPECT_TRUE(all.contains(QLatin1String("console.http POST https://127.0.0.1"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QLatin1String("op=signin"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QLatin1String("\"email\":\"member@example.com\""))) << all.toStdString();
    EXPECT_TRUE(all.contains(QLatin1String("set http param _key:"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QLatin1String("failed:"))) << all.toStdString();
}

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

// ---- downloads ----

class DownloadTest : public HttpUtilsTest {
protected:
    void SetUp() override
    {
        HttpUtilsTest::SetUp();
        ASSERT_TRUE(QDir(provider_->dir()).mkpath(QStringLiteral("download")));
        ASSERT_TRUE(target_.isValid());
        served_ = QByteArray(200000, '\0');
        for (int i = 0; i < served_.size(); ++i)
            served_[i] = char('a' + i % 26);
        writeFile(QDir(provider_->dir()).filePath(QStringLiteral("download/rules.acl")), served_);
    }
    static void writeFile(const QString &path, const QByteArray &data)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    static QByteArray readFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString url(const char *name) const { return provider_->baseUrl() + QStringLiteral("/download/") + QLatin1String(name); }
    QString savePath() const { return QDir(target_.path()).filePath(QStringLiteral("china-list.acl")); }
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
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral("china-list.acl")});
}

struct DownloadFailure {
    const char *name;
    const char *file;
    const char *kind;
    QMap<QString, QString> params;
    const char *error;
};

class DownloadFailureTest : public DownloadTest, public ::testing::WithParamInterface<DownloadFailure> {};

TEST_P(DownloadFailureTest, FailureLeavesTheOldFileAlone)
{
    const DownloadFailure &c = GetParam();
    if (*c.kind) {
        ASSERT_TRUE(provider_->setFault(QStringLiteral("/download/"), QString::fromLatin1(c.kind), c.params));
    }
    writeFile(savePath(), "old content");
    const QString source = QString::fromLatin1(c.file).startsWith(QLatin1String("file:")) ? QString::fromLatin1(c.file)
                                                                                         : url(c.file);
    const auto r = testsupport::run(HttpUtils::downloadFile(source, savePath()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().toStdString(), c.error);
    EXPECT_EQ(readFile(savePath()), QByteArray("old content"));
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral("china-list.acl")});
}

TEST_F(DownloadTest, AStalledServerFailsTheDownloadInsteadOfHangingIt)
{
    ASSERT_TRUE(provider_->setFault(QStringLiteral("/download/"), QStringLiteral("stall"), {{"ms", "60000"}}));
    writeFile(savePath(), "old content");
    const auto r = testsupport::run(HttpUtils::downloadFile(url("rules.acl"), savePath(), 400));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), QStringLiteral("download file exception"));
    EXPECT_EQ(readFile(savePath()), QByteArray("old content"));

    // A slow body that keeps coming is not silence.
    provider_->clearFaults();
    ASSERT_TRUE(provider_->setFault(QStringLiteral("/download/"), QStringLiteral("drip"), {{"ms", "250"}, {"chunks", "6"}}));
    const auto slow = testsupport::run(HttpUtils::downloadFile(url("rules.acl"), savePath(), 1000));
    EXPECT_TRUE(slow.ok()) << slow.error().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
        Download, DownloadFailureTest,
        ::testing::Values(
                DownloadFailure{"NotFound", "missing.acl", "", {}, "download file exception"},
                DownloadFailure{"OtherSuccessStatus", "rules.acl", "status", P{{"status", "203"}, {"reason", "Partial Copy"}},
                                "Partial Copy"},
                DownloadFailure{"ServerError", "rules.acl", "status", P{{"status", "500"}, {"reason", "Oops"}},
                                "download file exception"},
                DownloadFailure{"CutMidBody", "rules.acl", "cut", {}, "download file exception"},
                DownloadFailure{"LocalFileAddress", "file:///etc/hostname", "", {}, "download file exception"}),
        [](const auto &info) { return std::string(info.param.name); });

} // namespace
