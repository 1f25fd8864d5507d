/*
 * Tests the JSON record decoders and encoders for nodes, connection parameters, version info, rule
 * files and help items. Each table row goes through outcome<T>, which parses the text, calls
 * T::fromJson and flattens the Result into a Decoded, so one parameterized test can hold rows for
 * different record types. Separate tests then check decoded field values, the fixed key order of
 * toJson with null for each unset optional, round-trips, whole-list failure in listFromJson, and
 * integer comparison of build numbers.
 */
#include "api/http/model/AclFileInfo.h"
#include "api/http/model/HelpItem.h"
#include "api/http/model/NodeLink.h"
#include "api/http/model/VersionInfo.h"
#include "api/http/model/VpnConfig.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

// The text must be valid JSON. Only the verdict of T::fromJson is under test, not the parser's.
template <typename T>
Result<T> decode(const char *text)
{
    return T::fromJson(Json::parse(text));
}

// What every decoder of the table reports: whether it accepted the text, its failure
// text, and for a node, the latency it starts with.
struct Decoded {
    // False until the decoder accepts the text. The test compares it with the row's expected
    // verdict.
    bool ok = false;
    // Left empty on success, so error() is read only from a failed Result.
    QString error;
    // Stays 0 for every record except a decoded NodeLink, which copies its own speed here.
    int speed = 0;
};

// Gives every decoder the same signature, Decoded(const char *), so rows for five record types fit
// in one ::testing::Values list as plain function pointers.
template <typename T>
Decoded outcome(const char *text)
{
    const Result<T> r = decode<T>(text);
    Decoded d{r.ok(), r.ok() ? QString() : r.error(), 0};
    // The if constexpr keeps r->speed from being compiled for record types that have no speed
    // member.
    if constexpr (std::is_same_v<T, NodeLink>) {
        if (r.ok())
            d.speed = r->speed;
    }
    return d;
}

// One row per decoding case: which decoder, a JSON text and whether it must decode. The
// integer fields of every record share one reader, so its type rules (string, float,
// bool, out of range) are rows of one record only; each decoder keeps a row for its own
// fields' types and for a text that is not an object.
struct DecodeCase {
    // Points at one instantiation of outcome<T>, such as outcome<VpnConfig>.
    Decoded (*decoder)(const char *);
    // Used by PrintTo in failure messages and turned into the generated test name.
    const char *name;
    const char *json;
    bool ok;
};

// gtest calls this to print a parameter, so a failing row shows its name instead of the struct's
// raw bytes.
void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

} // namespace

class RecordDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RecordDecode, FollowsTheTypeRules)
{
    // The decoder runs the row's own JSON text. Rows for different record types therefore share
    // this one body.
    const Decoded d = GetParam().decoder(GetParam().json);
    // On a mismatch the decoder's failure text is printed, which shows why a row that should pass
    // was refused.
    EXPECT_EQ(d.ok, GetParam().ok) << d.error.toStdString();
    // A decoded node has not been measured yet, whatever the answer said.
    EXPECT_EQ(d.speed, 0);
}

// The name generator below requires every row name to be distinct, because gtest rejects duplicate
// test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordDecode,
    ::testing::Values(
        DecodeCase{outcome<NodeLink>, "node full", R"({"node_id":"7","node_name":"Tokyo","hostname":"127.0.2.1","node_type":4,"icon":"jp"})", true},
        DecodeCase{outcome<NodeLink>, "node empty object", R"({})", true},
        DecodeCase{outcome<NodeLink>, "node nulls", R"({"node_id":null,"node_type":null,"icon":null})", true},
        DecodeCase{outcome<NodeLink>, "node unknown keys and a speed are ignored", R"({"node_id":"1","speed":55,"x":[1]})", true},
        DecodeCase{outcome<NodeLink>, "node node_type as string", R"({"node_id":"1","node_type":"4"})", false},
        DecodeCase{outcome<NodeLink>, "node node_type as float", R"({"node_id":"1","node_type":4.0})", false},
        DecodeCase{outcome<NodeLink>, "node node_type as bool", R"({"node_type":true})", false},
        DecodeCase{outcome<NodeLink>, "node node_type too large", R"({"node_type":4294967300})", false},
        DecodeCase{outcome<NodeLink>, "node node_id as number", R"({"node_id":7})", false},
        DecodeCase{outcome<NodeLink>, "node hostname as array", R"({"hostname":["127.0.2.1"]})", false},
        DecodeCase{outcome<NodeLink>, "node icon as object", R"({"icon":{}})", false},
        DecodeCase{outcome<NodeLink>, "node not an object", R"(["node_id"])", false},
        DecodeCase{outcome<NodeLink>, "node a string", R"("node")", false},

        DecodeCase{outcome<VpnConfig>, "params full", R"({"hostname":"127.0.2.1","port":8388,"password":"p","method":"aes-256-cfb","protocol":"origin","obfs":"plain"})", true},
        DecodeCase{outcome<VpnConfig>, "params partial", R"({"hostname":"127.0.2.1"})", true},
        DecodeCase{outcome<VpnConfig>, "params port as string", R"({"port":"8388"})", false},
        DecodeCase{outcome<VpnConfig>, "params password as number", R"({"password":1234})", false},
        DecodeCase{outcome<VpnConfig>, "params not an object", R"(17)", false},

        DecodeCase{outcome<VersionInfo>, "version full", R"({"version_name":"1.3.0","version_code":"31","update_type":2,"message":"m","url":"https://x"})", true},
        DecodeCase{outcome<VersionInfo>, "version no update_type", R"({"version_name":"1.3.0","version_code":"31"})", true},
        DecodeCase{outcome<VersionInfo>, "version version_name as number", R"({"version_name":1.3})", false},
        DecodeCase{outcome<VersionInfo>, "version version_code as number", R"({"version_code":31})", false},
        DecodeCase{outcome<VersionInfo>, "version update_type as string", R"({"update_type":"2"})", false},
        DecodeCase{outcome<VersionInfo>, "version list", R"([])", false},

        DecodeCase{outcome<AclFileInfo>, "rule file full", R"({"mode":{"icon":"smart","cn_name":"智能","en_name":"Smart","cn_desc":"d","en_desc":"d"},"file_name":"china-list.acl","url":"https://x/a","checksum":"1a2b"})", true},
        DecodeCase{outcome<AclFileInfo>, "rule file no mode", R"({"file_name":"all.acl"})", true},
        DecodeCase{outcome<AclFileInfo>, "rule file null mode", R"({"mode":null,"file_name":"all.acl"})", true},
        DecodeCase{outcome<AclFileInfo>, "rule file mode as string", R"({"mode":"smart"})", false},
        DecodeCase{outcome<AclFileInfo>, "rule file mode with a wrong field", R"({"mode":{"en_name":1}})", false},
        DecodeCase{outcome<AclFileInfo>, "rule file checksum as number", R"({"checksum":12345})", false},
        DecodeCase{outcome<AclFileInfo>, "rule file file_name as number", R"({"file_name":1})", false},
        DecodeCase{outcome<AclFileInfo>, "rule file not an object", R"("all.acl")", false}),
    [](const auto &info) {
        // gtest test names may hold only letters, digits and underscores, so every other character
        // becomes '_'. For example, "node node_type as string" becomes "node_node_type_as_string".
        std::string n = info.param.name;
        for (char &c : n)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return n;
    });

// A missing key stays nullopt rather than becoming an empty string, and a non-ASCII name survives
// decoding through UTF-8.
TEST(NodeLink, ReadsEveryFieldAndLeavesMissingOnesAbsent)
{
    const auto node = decode<NodeLink>(R"({"node_id":"7","node_name":"东京","hostname":"127.0.2.1","node_type":4})");
    ASSERT_TRUE(node.ok()) << node.error().toStdString();
    EXPECT_EQ(node->nodeId, QStringLiteral("7"));
    EXPECT_EQ(node->nodeName, QString::fromUtf8("东京"));
    EXPECT_EQ(node->hostname, QStringLiteral("127.0.2.1"));
    EXPECT_EQ(node->nodeType, 4);
    // A node whose node_type is 4 counts as VIP.
    EXPECT_TRUE(node->isVip());
    EXPECT_FALSE(node->icon.has_value());
}

// toJson always writes the same five keys in a fixed order and never writes speed. A round-trip
// therefore equals the original only after speed is reset to 0.
TEST(NodeLink, EncodesInKeyOrderWithNullsAndRoundTripsWithoutSpeed)
{
    NodeLink node;
    node.nodeId = QStringLiteral("3");
    node.hostname = QStringLiteral("127.0.2.3");
    node.nodeType = 1;
    node.speed = 42;
    const Json json = node.toJson();
    // Although speed was set to 42, it is absent here, and the unset node_name and icon appear as
    // null.
    EXPECT_EQ(json.dump(), R"({"node_id":"3","node_name":null,"hostname":"127.0.2.3","node_type":1,"icon":null})");

    const auto back = NodeLink::fromJson(json);
    ASSERT_TRUE(back.ok());
    NodeLink expected = node;
    // fromJson starts every node at speed 0, so the expected value must match that before
    // operator== compares all fields.
    expected.speed = 0;
    EXPECT_EQ(back.value(), expected);
}

// listFromJson keeps the array's order, with ids 9, 2 and 5 left unsorted. One bad element fails
// the whole list, and its error names the offending field. An object in place of an array fails,
// while an empty array decodes to an empty list.
TEST(NodeLink, ListKeepsTheServiceOrderAndFailsWhole)
{
    const auto list = NodeLink::listFromJson(Json::parse(
        R"([{"node_id":"9","node_type":1},{"node_id":"2","node_type":4},{"node_id":"5"}])"));
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 3);
    EXPECT_EQ(list->at(0).nodeId, QStringLiteral("9"));
    EXPECT_EQ(list->at(1).nodeId, QStringLiteral("2"));
    EXPECT_EQ(list->at(2).nodeId, QStringLiteral("5"));

    const auto bad = NodeLink::listFromJson(Json::parse(R"([{"node_id":"1"},{"node_type":"4"}])"));
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().contains(QStringLiteral("node_type"))) << bad.error().toStdString();
    EXPECT_FALSE(NodeLink::listFromJson(Json::parse(R"({"node_id":"1"})")).ok());
    EXPECT_TRUE(NodeLink::listFromJson(Json::array()).ok());
}

// The keys arrive out of order and three are missing, but encoding restores the fixed order of all
// six and writes null for the absent ones.
TEST(VpnConfig, EncodesTheSixKeysInOrder)
{
    const auto config = decode<VpnConfig>(R"({"obfs":"plain","port":8388,"hostname":"127.0.2.1"})");
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->toJson().dump(),
              R"({"hostname":"127.0.2.1","port":8388,"password":null,"method":null,"protocol":null,"obfs":"plain"})");
}

// A missing update_type stays nullopt and isRequired treats it as optional, while update_type 2
// makes the upgrade required. toJson still writes update_type as null.
TEST(VersionInfo, AbsentUpdateTypeIsAnOptionalUpgrade)
{
    const auto info = decode<VersionInfo>(R"({"version_code":"31"})");
    ASSERT_TRUE(info.ok());
    EXPECT_FALSE(info->updateType.has_value());
    EXPECT_FALSE(info->isRequired());
    // Dereferences the Result without checking ok(), which relies on this text decoding
    // successfully.
    EXPECT_TRUE(decode<VersionInfo>(R"({"update_type":2})")->isRequired());
    EXPECT_EQ(info->toJson().dump(),
              R"({"version_name":null,"version_code":"31","update_type":null,"message":null,"url":null})");
}

// Build numbers compare as integers; anything but plain decimal digits is refused.
struct CompareCase {
    // nullopt leaves versionCode unset on that side, which must make the comparison fail.
    std::optional<const char *> running;
    std::optional<const char *> offered;
    // When set, this is the expected answer to whether the offered build is newer than the running
    // one.
    std::optional<bool> newer; // nullopt: the comparison fails
};

class VersionCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(VersionCompare, ComparesBuildNumbersAsIntegers)
{
    VersionInfo running;
    VersionInfo offered;
    if (GetParam().running)
        running.versionCode = QString::fromUtf8(*GetParam().running);
    if (GetParam().offered)
        offered.versionCode = QString::fromUtf8(*GetParam().offered);
    // isNewer returns a Result<bool>. It fails when either build number is absent or is not made
    // only of decimal digits.
    const auto newer = VersionInfo::isNewer(running, offered);
    ASSERT_EQ(newer.ok(), GetParam().newer.has_value()) << newer.error().toStdString();
    // The value is read only after the failure case has been ruled out above.
    if (newer.ok()) {
        EXPECT_EQ(newer.value(), *GetParam().newer);
    }
}

// "9" against "12" gives true, which a string comparison would not, since "9" sorts after "12".
// Leading zeros are accepted, and 18-digit numbers still compare correctly. The 19-digit number
// must fail, as must an empty string, whitespace, a sign, a decimal point or non-ASCII text.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionCompare,
    ::testing::Values(CompareCase{"9", "12", true}, CompareCase{"12", "12", false}, CompareCase{"13", "12", false},
                      CompareCase{"30", "31", true}, CompareCase{"0", "000000000000000001", true},
                      CompareCase{"999999999999999998", "999999999999999999", true},
                      CompareCase{"1", "1234567890123456789", std::nullopt}, // 19 digits
                      CompareCase{std::nullopt, "12", std::nullopt}, CompareCase{"9", std::nullopt, std::nullopt},
                      CompareCase{"9", "", std::nullopt}, CompareCase{"9", " 12", std::nullopt},
                      CompareCase{"9", "+12", std::nullopt}, CompareCase{"-1", "12", std::nullopt},
                      CompareCase{"9", "1.2", std::nullopt}, CompareCase{"9", "\xd9\xa3", std::nullopt}));

// Unlike the other optional fields, mode is left out of the output when absent. When present it is
// written as a nested object with all five of its keys, and the record round-trips to an equal
// value.
TEST(AclFileInfo, ModeIsWrittenOnlyWhenPresent)
{
    const auto bare = decode<AclFileInfo>(R"({"file_name":"all.acl","checksum":"0"})");
    ASSERT_TRUE(bare.ok());
    EXPECT_FALSE(bare->mode.has_value());
    // No mode key appears, while the unset url is still written as null.
    EXPECT_EQ(bare->toJson().dump(), R"({"file_name":"all.acl","url":null,"checksum":"0"})");

    const auto withMode = decode<AclFileInfo>(R"({"mode":{"en_name":"Global"},"file_name":"all.acl"})");
    ASSERT_TRUE(withMode.ok());
    ASSERT_TRUE(withMode->mode.has_value());
    EXPECT_EQ(withMode->mode->enName, QStringLiteral("Global"));
    EXPECT_EQ(withMode->toJson().dump(),
              R"({"mode":{"icon":null,"cn_name":null,"en_name":"Global","cn_desc":null,"en_desc":null},)"
              R"("file_name":"all.acl","url":null,"checksum":null})");
    // Encoding and then decoding again gives a value equal to the first decode, nested mode
    // included.
    EXPECT_EQ(AclFileInfo::fromJson(withMode->toJson()).value(), withMode.value());
}

// HelpItem::listFromJson accepts only an array, and a single element with a wrongly typed field
// fails the whole list. A missing detail stays nullopt and is encoded as null.
TEST(HelpItem, DecodesListsAndRefusesObjects)
{
    const auto list = HelpItem::listFromJson(Json::parse(R"([{"title":"A","detail":"a"},{"title":"B"}])"));
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2);
    EXPECT_EQ(list->at(0).detail, QStringLiteral("a"));
    EXPECT_FALSE(list->at(1).detail.has_value());
    EXPECT_EQ(list->at(1).toJson().dump(), R"({"title":"B","detail":null})");

    // An empty array decodes to an empty list rather than a failure. The Result is dereferenced
    // without checking ok().
    EXPECT_TRUE(HelpItem::listFromJson(Json::array())->isEmpty());
    EXPECT_FALSE(HelpItem::listFromJson(Json::parse(R"({"title":"A"})")).ok());
    EXPECT_FALSE(HelpItem::listFromJson(Json::parse(R"([{"title":5}])")).ok());
}
