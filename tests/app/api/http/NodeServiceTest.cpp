// The node, update and help services against the provider stand-in, over real TLS.
#include "LogCapture.h"
#include "NodeSealer.h"
#include "ProviderProcess.h"
#include "TestSupport.h"

#include "api/http/HelpHelper.h"
#include "api/http/HttpUtils.h"
#include "api/http/NodeHelper.h"
#include "api/http/UpdateHelper.h"

#include "tarnfly/Settings.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using testsupport::ProviderProcess;
using testsupport::run;

namespace {

// The service's encryption (tests/support, against OpenSSL): a test of the client's
// decryption must not borrow the client's code.
QByteArray encrypt(const QByteArray &plain, bool pad = true) { return testsupport::NodeSealer::builtIn().encrypt(plain, pad); }

// Wraps data in the envelope the services answer with on success: status "success", code 0 and the
// given data. Tests pass the result to setFault as a replacement response body.
QString envelopeWithData(const Json &data)
{
    return QString::fromStdString(Json{{"status", "success"}, {"code", 0}, {"data", data}}.dump());
}

} // namespace

// One provider process serves the whole suite, including the parameterized subclasses below. State
// that tests change on it or in the client must therefore be reset in SetUp before each test.
class NodeService : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Echoes are not needed here; the addresses still come from this test's block.
        provider_ = std::make_unique<ProviderProcess>(QStringList{
            QStringLiteral("--option"), QStringLiteral("node-block=127.0.4"), QStringLiteral("--option"),
            QStringLiteral("echo=off")});
    }
    // Stops the provider process after the last test of the suite.
    static void TearDownTestSuite() { provider_.reset(); }

    // A failed start reports the provider's output. The reset steps undo what earlier tests
    // change: the settings reset restores the node key, clearParameters drops the lang parameter,
    // and clearFaults removes any replaced response bodies. Without them, a fault or key would
    // leak into later tests.
    void SetUp() override
    {
        ASSERT_TRUE(provider_->ready()) << provider_->output().toStdString();
        tarnfly::Settings::setCurrent(tarnfly::Settings::defaults());
        provider_->useAsApi();
        // The client must trust the provider's certificate, because the services are reached over
        // TLS.
        HttpUtils::installTrust();
        HttpUtils::clearParameters();
        ASSERT_TRUE(provider_->clearFaults());
    }

    // Static, so every test and subclass shares the same process and recorded requests.
    static std::unique_ptr<ProviderProcess> provider_;
};

std::unique_ptr<ProviderProcess> NodeService::provider_;

TEST_F(NodeService, NodeListInTheServicesOrder)
{
    const auto list = run(NodeHelper::queryNodeList());
    ASSERT_TRUE(list.ok()) << list.error().toStdString();
    ASSERT_EQ(list->size(), 5);
    const char *ids[] = {"101", "102", "103", "104", "105"};
    for (int i = 0; i < 5; ++i) {
        const NodeLink &node = list->at(i);
        EXPECT_EQ(node.nodeId, QLatin1String(ids[i]));
        EXPECT_EQ(node.hostname, QStringLiteral("127.0.4.%1").arg(i + 1));
        EXPECT_TRUE(node.nodeName.has_value() && !node.nodeName->isEmpty());
        EXPECT_TRUE(node.icon.has_value());
        EXPECT_EQ(node.speed, 0);
    }
    EXPECT_TRUE(list->at(0).isVip());
    EXPECT_FALSE(list->at(1).isVip());
}

// getDefaultNode also reads nodelist. The provider's request log shows that its last nodelist
// request carried class=index, and the first node of that list, 101, is returned.
TEST_F(NodeService, DefaultNodeIsTheFirstOfTheIndexList)
{
    const auto node = run(NodeHelper::getDefaultNode());
    ASSERT_TRUE(node.ok()) << node.error().toStdString();
    EXPECT_EQ(node->nodeId, QStringLiteral("101"));
    const QJsonArray seen = provider_->requests(QStringLiteral("nodelist"));
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.last().toObject().value(QStringLiteral("query")).toObject().value(QStringLiteral("class")).toString(),
              QStringLiteral("index"));
}

// What the service may answer instead of a node list, and what the client must make of it.
struct BadListCase {
    const char *name;
    QString body;
    // Compared exactly when non-empty. When empty, any failure passes.
    QString error; // exact failure text, or empty for "any failure"
};

void PrintTo(const BadListCase &c, std::ostream *os) { *os << c.name; }

// Inherits the fixture, so it shares the provider and SetUp clears this test's fault before the
// next row.
class NodeListBadInput : public NodeService, public ::testing::WithParamInterface<BadListCase> {};

// Both list calls read the nodelist endpoint, so one replaced body must make both fail. An element
// error fails the whole list instead of skipping that element.
TEST_P(NodeListBadInput, FailsWholeForBothListCalls)
{
    // Replaces the nodelist response with the row's body until clearFaults runs in the next SetUp.
    ASSERT_TRUE(provider_->setFault(QStringLiteral("nodelist"), QStringLiteral("body"), {{QStringLiteral("body"), GetParam().body}}));
    const auto list = run(NodeHelper::queryNodeList());
    const auto node = run(NodeHelper::getDefaultNode());
    ASSERT_FALSE(list.ok());
    ASSERT_FALSE(node.ok());
    if (!GetParam().error.isEmpty()) {
        EXPECT_EQ(list.error(), GetParam().error);
        EXPECT_EQ(node.error(), GetParam().error);
    }
}

// Only the refusal row names an exact error: a status of "fail" passes the service's message
// through as the error text.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeListBadInput,
    ::testing::Values(
        BadListCase{"node_type_as_string", envelopeWithData(Json::parse(R"([{"node_id":"1","node_type":"4"}])")), {}},
        BadListCase{"node_id_as_number", envelopeWithData(Json::parse(R"([{"node_id":1}])")), {}},
        BadListCase{"element_not_an_object", envelopeWithData(Json::parse(R"(["127.0.4.1"])")), {}},
        BadListCase{"data_an_object", envelopeWithData(Json::parse(R"({"node_id":"1"})")), {}},
        BadListCase{"no_data", QStringLiteral(R"({"status":"success"})"), {}},
        BadListCase{"refusal_message_passes_through", QStringLiteral(R"({"status":"fail","message":"Please log in"})"),
                    QStringLiteral("Please log in")}));

// An empty node list is a valid answer for queryNodeList, but getDefaultNode has no first node to
// return and must fail.
TEST_F(NodeService, EmptyListIsAnEmptyListButNoDefaultNode)
{
    ASSERT_TRUE(provider_->setFault(QStringLiteral("nodelist"), QStringLiteral("body"),
                                    {{QStringLiteral("body"), envelopeWithData(Json::array())}}));
    const auto list = run(NodeHelper::queryNodeList());
    ASSERT_TRUE(list.ok()) << list.error().toStdString();
    EXPECT_TRUE(list->isEmpty());
    EXPECT_FALSE(run(NodeHelper::getDefaultNode()).ok());
}

// requestVpnConfig sends a GET to accelerate with node_id in the query. The data in the reply is
// base64-encoded twice around the encrypted parameters, as the failing rows further down show.
// After decoding and decrypting, the client parses the result as a VpnConfig.
TEST_F(NodeService, AccelerateDecryptsTheNodesParameters)
{
    const auto config = run(NodeHelper::requestVpnConfig(QStringLiteral("102")));
    ASSERT_TRUE(config.ok()) << config.error().toStdString();
    EXPECT_EQ(config->hostname, QStringLiteral("127.0.4.2"));
    EXPECT_EQ(config->port, 8382);
    EXPECT_EQ(config->password, QStringLiteral("hk-pass"));
    EXPECT_EQ(config->method, QStringLiteral("chacha20"));
    EXPECT_EQ(config->protocol, QStringLiteral("origin"));
    EXPECT_EQ(config->obfs, QStringLiteral("plain"));

    const QJsonArray seen = provider_->requests(QStringLiteral("accelerate"));
    ASSERT_FALSE(seen.isEmpty());
    const QJsonObject request = seen.last().toObject();
    EXPECT_EQ(request.value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
    EXPECT_EQ(request.value(QStringLiteral("query")).toObject().value(QStringLiteral("node_id")).toString(),
              QStringLiteral("102"));
}

// The capture is held in an optional so it can be reset once both requests are done. That ends
// capture before the assertions, and only messages from the two requests are checked.
TEST_F(NodeService, DecryptedParametersNeverReachTheLog)
{
    // Every message written while the node's parameters are fetched, whatever its category.
    std::optional<LogCapture> logs(std::in_place);
    const auto config = run(NodeHelper::requestVpnConfig(QStringLiteral("102")));
    // The second reply encrypts correctly but carries port as a string, so decoding fails after
    // decryption. Neither the logs nor the error may contain the decrypted password.
    ASSERT_TRUE(provider_->setFault(QStringLiteral("accelerate"), QStringLiteral("body"),
                                    {{QStringLiteral("body"), envelopeWithData(Json(encrypt(R"({"password":"hk-pass","port":"x"})").toBase64().toBase64().toStdString()))}}));
    const auto broken = run(NodeHelper::requestVpnConfig(QStringLiteral("102")));
    const QStringList capturedLines = logs->messages();
    logs.reset();

    ASSERT_TRUE(config.ok()) << config.error().toStdString();
    ASSERT_FALSE(broken.ok());
    EXPECT_FALSE(capturedLines.isEmpty()); // the request log did write
    for (const QString &line : capturedLines)
        EXPECT_FALSE(line.contains(QStringLiteral("hk-pass"))) << line.toStdString();
    EXPECT_FALSE(broken.error().contains(QStringLiteral("hk-pass")));
}

// The settings are reset in SetUp, so this changed node key lasts only for this test. With the
// wrong key the call must fail, and the error must not reveal node 101's password.
TEST_F(NodeService, AccelerateWithTheWrongKeyFails)
{
    tarnfly::Settings s = tarnfly::Settings::current();
    s.nodeKey = QStringLiteral("0123456789abcdef0123456789abcdef");
    tarnfly::Settings::setCurrent(s);
    const auto config = run(NodeHelper::requestVpnConfig(QStringLiteral("101")));
    ASSERT_FALSE(config.ok());
    EXPECT_FALSE(config.error().contains(QStringLiteral("tokyo-1-pass")));
}

// For unknown node 999 the provider refuses, and its message becomes the exact error text.
TEST_F(NodeService, AccelerateForAnUnknownNodeFailsWithTheServersMessage)
{
    const auto config = run(NodeHelper::requestVpnConfig(QStringLiteral("999")));
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error(), QStringLiteral("Node not found"));
}

struct BadParamsCase {
    const char *name;
    // The value placed as data inside the success envelope.
    Json data;
};

void PrintTo(const BadParamsCase &c, std::ostream *os) { *os << c.name; }

class AccelerateBadInput : public NodeService, public ::testing::WithParamInterface<BadParamsCase> {};

// Each row breaks one step of the chain: the double base64 wrapping, decryption, the JSON text, a
// field's type, or the type of data itself. Every row must yield a failure with a non-empty error.
TEST_P(AccelerateBadInput, Fails)
{
    ASSERT_TRUE(provider_->setFault(QStringLiteral("accelerate"), QStringLiteral("body"),
                                    {{QStringLiteral("body"), envelopeWithData(GetParam().data)}}));
    const auto config = run(NodeHelper::requestVpnConfig(QStringLiteral("101")));
    ASSERT_FALSE(config.ok());
    EXPECT_FALSE(config.error().isEmpty());
}

// Valid parameters, so the rows that use it fail only because of how they are wrapped.
const QByteArray kParams = R"({"hostname":"127.0.4.1","port":8381,"password":"p","method":"m","protocol":"o","obfs":"x"})";

// base64_only_once drops one base64 layer. wrong_padding encrypts 32 bytes without padding, so
// their last byte is read as padding and must be refused. data_an_object sends the parameters as a
// plain JSON object instead of an encrypted string.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccelerateBadInput,
    ::testing::Values(
        BadParamsCase{"base64_only_once", Json(encrypt(kParams).toBase64().toStdString())},
        BadParamsCase{"wrong_padding", Json(encrypt(QByteArray(31, 'p') + '\x11', false).toBase64().toBase64().toStdString())},
        BadParamsCase{"not_encrypted", Json(QByteArray(kParams).toBase64().toBase64().toStdString())},
        BadParamsCase{"plain_text_not_json", Json(encrypt("hostname=127.0.4.1").toBase64().toBase64().toStdString())},
        BadParamsCase{"port_as_string", Json(encrypt(R"({"port":"8381"})").toBase64().toBase64().toStdString())},
        BadParamsCase{"data_an_object", Json::parse(kParams.toStdString())},
        BadParamsCase{"data_a_number", Json(42)},
        BadParamsCase{"data_null", Json(nullptr)}));

// The version check is a POST. The offered build is 1.1.0 with code 2 and update type 1, and its
// url lies under the provider's base URL. A replaced reply whose version_name is a number must
// then fail.
TEST_F(NodeService, VersionCheckReadsTheOfferedBuild)
{
    const auto info = run(UpdateHelper::getNewVersion());
    ASSERT_TRUE(info.ok()) << info.error().toStdString();
    EXPECT_EQ(info->versionName, QStringLiteral("1.1.0"));
    EXPECT_EQ(info->versionCode, QStringLiteral("2"));
    EXPECT_EQ(info->updateType, 1);
    ASSERT_TRUE(info->url.has_value());
    EXPECT_TRUE(info->url->startsWith(provider_->baseUrl())) << info->url->toStdString();
    EXPECT_EQ(provider_->requests(QStringLiteral("versioncheck")).last().toObject().value(QStringLiteral("method")).toString(),
              QStringLiteral("POST"));

    ASSERT_TRUE(provider_->setFault(QStringLiteral("versioncheck"), QStringLiteral("body"),
                                    {{QStringLiteral("body"), envelopeWithData(Json{{"version_name", 110}})}}));
    EXPECT_FALSE(run(UpdateHelper::getNewVersion()).ok());
}

// The rule-file list keeps the provider's order of two files, and each entry has a mode, a
// checksum and a url under /acl/. Object data then fails, while an empty array is an empty list.
TEST_F(NodeService, AclListNamesBothRuleFilesWithModesAndChecksums)
{
    const auto list = run(UpdateHelper::getAclList());
    ASSERT_TRUE(list.ok()) << list.error().toStdString();
    ASSERT_EQ(list->size(), 2);
    EXPECT_EQ(list->at(0).fileName, QStringLiteral("china-list.acl"));
    EXPECT_EQ(list->at(1).fileName, QStringLiteral("all.acl"));
    for (const AclFileInfo &entry : list.value()) {
        ASSERT_TRUE(entry.mode.has_value());
        EXPECT_TRUE(entry.mode->enName.has_value());
        ASSERT_TRUE(entry.checksum.has_value());
        EXPECT_FALSE(entry.checksum->isEmpty());
        ASSERT_TRUE(entry.url.has_value());
        EXPECT_TRUE(entry.url->startsWith(provider_->baseUrl() + QStringLiteral("/acl/")));
    }

    ASSERT_TRUE(provider_->setFault(QStringLiteral("acl"), QStringLiteral("body"),
                                    {{QStringLiteral("body"), envelopeWithData(Json::object())}}));
    EXPECT_FALSE(run(UpdateHelper::getAclList()).ok());
    ASSERT_TRUE(provider_->setFault(QStringLiteral("acl"), QStringLiteral("body"),
                                    {{QStringLiteral("body"), envelopeWithData(Json::array())}}));
    const auto empty = run(UpdateHelper::getAclList());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->isEmpty());
}

// The lang parameter chosen with setParameter selects the article language, and "fr" gets the
// English titles. The parameter persists across calls until clearParameters runs in SetUp.
TEST_F(NodeService, ArticlesFollowTheLanguageParameter)
{
    struct Row {
        const char *lang;
        QString firstTitle;
    };
    const Row rows[] = {{"en", QStringLiteral("How do I connect?")},
                        {"zh", QString::fromUtf8("如何连接？")},
                        {"fr", QStringLiteral("How do I connect?")}};
    for (const Row &row : rows) {
        HttpUtils::setParameter(QStringLiteral("lang"), QLatin1String(row.lang));
        const auto list = run(HelpHelper::queryHelpList());
        ASSERT_TRUE(list.ok()) << list.error().toStdString();
        ASSERT_EQ(list->size(), 3) << row.lang;
        EXPECT_EQ(list->at(0).title, row.firstTitle) << row.lang;
        EXPECT_TRUE(list->at(0).detail.has_value());
    }
}

// Article data must be an array. An empty array is an empty list, and one element whose title is a
// number fails the whole list.
TEST_F(NodeService, ArticlesDataMustBeAList)
{
    ASSERT_TRUE(provider_->setFault(QStringLiteral("article"), QStringLiteral("body"),
                                    {{QStringLiteral("body"), envelopeWithData(Json{{"title", "A"}})}}));
    EXPECT_FALSE(run(HelpHelper::queryHelpList()).ok());
    ASSERT_TRUE(provider_->setFault(QStringLiteral("article"), QStringLiteral("body"),
                                    {{QStringLiteral("body"), envelopeWithData(Json::array())}}));
    const auto empty = run(HelpHelper::queryHelpList());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->isEmpty());
    ASSERT_TRUE(provider_->setFault(QStringLiteral("article"), QStringLiteral("body"),
                                    {{QStringLiteral("body"), envelopeWithData(Json::parse(R"([{"title":"A"},{"title":2}])"))}}));
    EXPECT_FALSE(run(HelpHelper::queryHelpList()).ok());
}
