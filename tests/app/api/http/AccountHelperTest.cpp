// The account service calls against the real provider stand-in over TLS.
#include "api/http/AccountHelper.h"

#include "ProviderProcess.h"
#include "TestSupport.h"

#include "tarnfly/Settings.h"

#include <QJsonObject>
#include <QTcpServer>

#include <gtest/gtest.h>

using testsupport::ProviderProcess;

namespace {

class AccountHelperTest : public ::testing::Test {
protected:
    // Runs once for each suite that uses this fixture, including the two parameterised suites
    // derived from it below, so all their tests share one provider process and only the faults are
    // reset between tests.
    static void SetUpTestSuite() { provider_ = new ProviderProcess(); }
    static void TearDownTestSuite()
    {
        delete provider_;
        provider_ = nullptr;
    }
    // A failed ready() assertion stops the test before any request goes out, and the provider's
    // captured output is printed to show why it did not start.
    void SetUp() override
    {
        ASSERT_TRUE(provider_->ready()) << provider_->output().toStdString();
        provider_->useAsApi();
        HttpUtils::installTrust();
        // Dropping every parameter first removes any "_key" that an earlier test set, and the
        // fixed UUID undoes the change the guest-session test makes.
        HttpUtils::clearParameters();
        HttpUtils::setParameter(QStringLiteral("UUID"), QStringLiteral("0123456789abcdef0123456789abcdef"));
        // Undoes any setFault from an earlier test, so a signin answer rigged to fail does not
        // leak into the next test.
        ASSERT_TRUE(provider_->clearFaults());
    }
    // Gives the form of the latest recorded request for op, or an empty object when there is none.
    // Tests use it to check what was sent, not only what came back.
    static QJsonObject lastForm(const QString &op)
    {
        const QJsonArray all = provider_->requests(op);
        return all.isEmpty() ? QJsonObject() : all.last().toObject().value(QStringLiteral("form")).toObject();
    }
    static ProviderProcess *provider_;
};
ProviderProcess *AccountHelperTest::provider_ = nullptr;

// A plain TEST with no fixture, so it needs no provider. The three pairs differ only in letter
// case and share one expected digest, so both email and password are lowered before hashing.
TEST(AccountHashTest, Md5AndPasswordHashKnownAnswers)
{
    // Digests computed independently (Python hashlib).
    EXPECT_EQ(AccountHelper::_md5(QString()), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_EQ(AccountHelper::_md5(QStringLiteral("abc")), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
    const QString expected = QStringLiteral("87192447c975c2ff78e7328b5e617b06");
    for (const auto &[email, password] : {std::pair{"member@example.com", "secret-pass1"},
                                          std::pair{"Member@Example.COM", "Secret-Pass1"},
                                          std::pair{"MEMBER@EXAMPLE.COM", "SECRET-PASS1"}})
        EXPECT_EQ(AccountHelper::_passwordHash(QString::fromUtf8(email), QString::fromUtf8(password)), expected) << email;
    // UTF-8 bytes of non-ASCII text, lowered first.
    EXPECT_EQ(AccountHelper::_passwordHash(QStringLiteral("\u00dcn\u00cf@example.com"), QStringLiteral("P\u00c4ssw\u00f6rd")),
              QStringLiteral("ac679ab7becfcd00aa619ac0620cc8b7"));
}

TEST_F(AccountHelperTest, GuestSessionIsKeyedByTheDeviceIdentifier)
{
    const auto first = testsupport::run(AccountHelper::autoRegister());
    ASSERT_TRUE(first.ok()) << first.error().toStdString();
    EXPECT_TRUE(first->key.has_value() && !first->key->isEmpty());
    EXPECT_EQ(first->userType, 0);
    EXPECT_FALSE(first->email.has_value());
    const QJsonObject form = lastForm(QStringLiteral("signin"));
    EXPECT_EQ(form.value(QStringLiteral("devicemodel")).toString(), QStringLiteral("Desktop"));
    EXPECT_EQ(form.value(QStringLiteral("sysversion")).toString(), QStringLiteral("1.0"));

    // A second guest sign-in with the same UUID gets the same key back. Only a different UUID
    // gives a new key, so the session follows the device identifier.
    const auto again = testsupport::run(AccountHelper::autoRegister());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->key, first->key);

    // Only this test sees this UUID, because SetUp puts the fixed one back.
    HttpUtils::setParameter(QStringLiteral("UUID"), QStringLiteral("fedcba9876543210fedcba9876543210"));
    const auto other = testsupport::run(AccountHelper::autoRegister());
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->key, first->key);
}

// Three rigged answers, three kinds of error. A success with no data gives an error starting with
// "Session:". A user_type that is not a number gives an error naming the field. A refusal passes
// the server's message through unchanged.
TEST_F(AccountHelperTest, SigninWithoutDataFailsAndRefusalCarriesTheMessage)
{
    ASSERT_TRUE(provider_->setFault(QStringLiteral("signin"), QStringLiteral("body"),
                                    {{QStringLiteral("body"), QStringLiteral(R"({"status":"success"})")}}));
    const auto empty = testsupport::run(AccountHelper::autoRegister());
    ASSERT_FALSE(empty.ok());
    EXPECT_TRUE(empty.error().startsWith(QLatin1String("Session:"))) << empty.error().toStdString();

    ASSERT_TRUE(provider_->setFault(QStringLiteral("signin"), QStringLiteral("body"),
                                    {{QStringLiteral("body"), QStringLiteral(R"({"status":"success","data":{"user_type":"guest"}})")}}));
    const auto wrong = testsupport::run(AccountHelper::autoRegister());
    ASSERT_FALSE(wrong.ok());
    EXPECT_TRUE(wrong.error().contains(QLatin1String("user_type"))) << wrong.error().toStdString();

    ASSERT_TRUE(provider_->setFault(QStringLiteral("signin"), QStringLiteral("refuse"),
                                    {{QStringLiteral("message"), QStringLiteral("Too many devices")}}));
    const auto refused = testsupport::run(AccountHelper::autoRegister());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), QStringLiteral("Too many devices"));
}

struct LoginCase {
    const char *name;
    const char *email;
    const char *password;
    // userType is checked only for the cases that succeed.
    const char *error;  // nullptr: succeeds
    qint64 userType;
};

class LoginTest : public AccountHelperTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginTest, LoginSendsTheTypedEmailAndTheHashOnly)
{
    const LoginCase &c = GetParam();
    const QString email = QString::fromUtf8(c.email);
    const QString password = QString::fromUtf8(c.password);
    const auto r = testsupport::run(AccountHelper::login(email, password));
    // The form is checked below on both paths, so a rejected login must also have sent the hash
    // and never the plain password.
    if (c.error) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().toStdString(), c.error);
    } else {
        ASSERT_TRUE(r.ok()) << r.error().toStdString();
        EXPECT_EQ(r->userType, c.userType);
        // Compared without case, so the test passes whatever casing the answer carries for the
        // typed address.
        EXPECT_EQ(r->email->toLower(), email.toLower());
        EXPECT_TRUE(r->key.has_value());
    }
    const QJsonObject form = lastForm(QStringLiteral("login"));
    EXPECT_EQ(form.value(QStringLiteral("email")).toString(), email);
    EXPECT_EQ(form.value(QStringLiteral("passwd")).toString(), AccountHelper::_passwordHash(email, password));
    EXPECT_EQ(form.value(QStringLiteral("devicemodel")).toString(), QStringLiteral("Desktop"));
    // Every form value is compared with the plain password, to catch a field that leaks it under
    // any name.
    for (const QJsonValue &v : form)
        EXPECT_NE(v.toString(), password);
}

// The name generator uses each case's name, so failures report "Vip" or "WrongPassword".
// "PasswordCase" inverts the password's case and still logs in, which matches the hash's lowering.
INSTANTIATE_TEST_SUITE_P(
        Account, LoginTest,
        ::testing::Values(LoginCase{"Exact", "member@example.com", "Secret-Pass1", nullptr, 1},
                          LoginCase{"EmailCapitals", "Member@Example.COM", "Secret-Pass1", nullptr, 1},
                          LoginCase{"PasswordCase", "member@example.com", "sECRET-pASS1", nullptr, 1},
                          LoginCase{"Vip", "vip@example.com", "VipPass!2", nullptr, 2},
                          LoginCase{"WrongPassword", "member@example.com", "Secret-Pass2", "Incorrect email or password", 0},
                          LoginCase{"UnknownEmail", "nobody@example.com", "Secret-Pass1", "Incorrect email or password", 0}),
        [](const auto &info) { return std::string(info.param.name); });

// Registers with a mixed-case address and expects it back as typed. A second registration with the
// lowered address is refused as a duplicate. A login with the address in capitals and the password
// in lower case then gets the same key.
TEST_F(AccountHelperTest, RegisterThenLoginWithTheNewAccount)
{
    const QString email = QStringLiteral("New.User+tag@Example.com");
    const auto created = testsupport::run(AccountHelper::registerAccount(email, QStringLiteral("Fresh&Pass=1")));
    ASSERT_TRUE(created.ok()) << created.error().toStdString();
    EXPECT_EQ(created->email, email);
    EXPECT_EQ(created->userType, 1);
    EXPECT_EQ(lastForm(QStringLiteral("signup")).value(QStringLiteral("email")).toString(), email);

    const auto twice = testsupport::run(AccountHelper::registerAccount(email.toLower(), QStringLiteral("other")));
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error(), QStringLiteral("The email has been registered"));

    const auto login = testsupport::run(AccountHelper::login(email.toUpper(), QStringLiteral("fresh&pass=1")));
    ASSERT_TRUE(login.ok()) << login.error().toStdString();
    EXPECT_EQ(login->key, created->key);
}

// The common "_key" is set to a different account first, to show that checkKey sends the key it
// was given rather than the common one.
TEST_F(AccountHelperTest, CheckKeyAnswersWithoutFailing)
{
    const auto guest = testsupport::run(AccountHelper::autoRegister());
    ASSERT_TRUE(guest.ok());
    HttpUtils::setParameter(QStringLiteral("_key"), QStringLiteral("mkey-vip-41d2e8"));

    EXPECT_TRUE(testsupport::run(AccountHelper::checkKey(QStringLiteral("mkey-member-7f3a9c"))));
    EXPECT_TRUE(testsupport::run(AccountHelper::checkKey(*guest->key)));
    EXPECT_FALSE(testsupport::run(AccountHelper::checkKey(QStringLiteral("no-such-key"))));
    EXPECT_FALSE(testsupport::run(AccountHelper::checkKey(QString())));
    // The key asked about went out in place of the common one, which stays.
    const QJsonArray seen = provider_->requests(QStringLiteral("account"));
    // The last request is the one for the empty key, so an empty "_key" is expected in its query,
    // while the common parameter still holds its value.
    EXPECT_EQ(seen.last().toObject().value(QStringLiteral("query")).toObject().value(QStringLiteral("_key")).toString(), QString());
    EXPECT_EQ(HttpUtils::parameters().value(QStringLiteral("_key")), QStringLiteral("mkey-vip-41d2e8"));
}

TEST_F(AccountHelperTest, CheckKeyIsFalseWhenTheServiceIsUnreachable)
{
    // The probe listens on a free port and closes at the end of the block, so nothing answers
    // there when checkKey connects. An unreachable service yields false, not a failure.
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    tarnfly::Settings s = tarnfly::Settings::current();
    s.apiBase = QStringLiteral("https://127.0.0.1:%1").arg(port);
    tarnfly::Settings::setCurrent(s);
    EXPECT_FALSE(testsupport::run(AccountHelper::checkKey(QStringLiteral("mkey-member-7f3a9c"))));
}

struct InfoCase {
    const char *name;
    const char *key;
    const char *email;      // nullptr: absent
    qint64 userType;
    // -1 stands for an account answer without an orders field; 0 for an orders field that is
    // present but empty. The instantiation covers both.
    int orders;             // -1: absent
};

class QueryInfoTest : public AccountHelperTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(QueryInfoTest, AccountWithItsOrders)
{
    const InfoCase &c = GetParam();
    HttpUtils::setParameter(QStringLiteral("_key"), QString::fromLatin1(c.key));
    const auto r = testsupport::run(AccountHelper::queryInfo());
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(r->email.has_value(), c.email != nullptr);
    if (c.email) {
        EXPECT_EQ(*r->email, QString::fromLatin1(c.email));
    }
    EXPECT_EQ(r->userType, c.userType);
    // ASSERT, not EXPECT, so that orders is never dereferenced when it is absent.
    ASSERT_EQ(r->orders.has_value(), c.orders >= 0);
    if (c.orders >= 0) {
        EXPECT_EQ(r->orders->size(), c.orders);
    }
}

INSTANTIATE_TEST_SUITE_P(
        Account, QueryInfoTest,
        ::testing::Values(InfoCase{"MemberWithOrders", "mkey-member-7f3a9c", "member@example.com", 1, 2},
                          InfoCase{"VipWithEmptyOrders", "mkey-vip-41d2e8", "vip@example.com", 2, 0},
                          InfoCase{"MemberWithoutOrdersKey", "mkey-noorders-0b6c51", "noorders@example.com", 1, -1}),
        [](const auto &info) { return std::string(info.param.name); });

// Field-by-field decoding of the member account's orders. usableFlow does not fit in 32 bits, so a
// narrower flow field would fail this check.
TEST_F(AccountHelperTest, QueryInfoDecodesOrderFieldsAndFailsOnABadKey)
{
    HttpUtils::setParameter(QStringLiteral("_key"), QStringLiteral("mkey-member-7f3a9c"));
    const auto r = testsupport::run(AccountHelper::queryInfo());
    ASSERT_TRUE(r.ok());
    const Order &first = r->orders->at(0);
    EXPECT_EQ(first.goodsCate, QStringLiteral("Monthly"));
    EXPECT_EQ(first.goodsName, QStringLiteral("Basic 100G"));
    EXPECT_EQ(first.usedFlow, 1073741824);
    EXPECT_EQ(first.usableFlow, 106300440576);
    EXPECT_EQ(first.expiredAt, QStringLiteral("2027-01-31 23:59:59"));
    EXPECT_EQ(first.orderLock, 0);
    EXPECT_EQ(r->orders->at(1).orderLock, 2);

    // A key the provider does not know makes queryInfo fail with the server's own message, not
    // with an empty result.
    HttpUtils::setParameter(QStringLiteral("_key"), QStringLiteral("stale"));
    const auto refused = testsupport::run(AccountHelper::queryInfo());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), QStringLiteral("Please log in again"));
}

} // namespace
