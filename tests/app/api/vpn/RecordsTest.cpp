/*
 * Tests the tunnel-side records: the statistics datagram decoder, Statdata, NetworkAdapter and the
 * SsrConfig document. A parameterised table feeds decodeStatDatagram byte texts and expects either
 * the exact sample or a failure with a message. The rows show that bytes are read as Latin-1,
 * white space and extra keys are allowed, and each value must be a plain non-negative integer
 * within signed 64 bits. The record tests fix each encoding's key order and types, keep absent
 * fields absent, and tie the document's local ports to the current Settings.
 */
#include "api/vpn/NetworkAdapter.h"
#include "api/vpn/SsrConfig.h"
#include "api/vpn/Statdata.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Compact and in the encoder's key order, so it doubles as the expected toJson dump in
// StatdataRecord.
const std::string kGood = R"({"begin_time":1765000000000,"t_sent_data":2048,"t_recv_data":4096,"tx":12,"rx":34})";
const Statdata kGoodSample{1765000000000, 2048, 4096, 12, 34};

// A datagram with "tx" replaced by the given JSON value text.
std::string withTx(const std::string &tx)
{
    // withTx("-5") gives the kGood text with "tx":-5 in place of "tx":12.
    return R"({"begin_time":1765000000000,"t_sent_data":2048,"t_recv_data":4096,"tx":)" + tx + R"(,"rx":34})";
}

struct DatagramCase {
    // Also becomes the test's name suffix, so it uses only letters, digits and underscores.
    const char *name;
    std::string bytes;
    std::optional<Statdata> expected; // nullopt: dropped
};

class StatDatagram : public ::testing::TestWithParam<DatagramCase> {};

// A dropped datagram must carry an error text, not just a failed flag.
TEST_P(StatDatagram, DecodesOrDrops)
{
    const DatagramCase &c = GetParam();
    const Result<Statdata> r = decodeStatDatagram(QByteArray::fromStdString(c.bytes));
    if (c.expected) {
        ASSERT_TRUE(r.ok()) << r.error().toStdString();
        EXPECT_EQ(r.value(), *c.expected);
    } else {
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.error().isEmpty());
    }
}

// kGoodSample with only tx changed, the expected value for rows built with withTx.
Statdata txOf(qint64 tx)
{
    Statdata s = kGoodSample;
    s.tx = tx;
    return s;
}

// Rows that still decode vary white space, key order and bytes above 127 inside strings. The
// number rows show -0 reads as 0, while 1.0, 1e3, a quoted number and anything past INT64_MAX are
// refused. two_objects and trailing_nul fail, so nothing but white space may follow the object.
INSTANTIATE_TEST_SUITE_P(
    Table, StatDatagram,
    ::testing::Values(
        DatagramCase{"compact", kGood, kGoodSample},
        DatagramCase{"spaces_before_newline_after", "   " + kGood + "\n", kGoodSample},
        DatagramCase{"tabs_and_crlf", "\t\r\n" + kGood + " \r\n", kGoodSample},
        // Read as Latin-1, 0xA0 is a no-break space and 0x85 a next-line: both white space.
        DatagramCase{"latin1_space_around", "\xA0" + kGood + "\x85", kGoodSample},
        DatagramCase{"keys_in_other_order_and_extra_key",
                     R"({"rx":34,"tx":12,"extra":[1,2],"t_recv_data":4096,"t_sent_data":2048,"begin_time":1765000000000})",
                     kGoodSample},
        // A byte above 127 inside a string is just a character there ...
        DatagramCase{"latin1_byte_inside_string",
                     R"({"note":"caf)" "\xE9" R"(","begin_time":1765000000000,"t_sent_data":2048,"t_recv_data":4096,"tx":12,"rx":34})",
                     kGoodSample},
        // ... and so are the two bytes of a UTF-8 sequence (read as two characters).
        DatagramCase{"utf8_pair_inside_string",
                     R"({"note":"caf)" "\xC3\xA9" R"(","begin_time":1765000000000,"t_sent_data":2048,"t_recv_data":4096,"tx":12,"rx":34})",
                     kGoodSample},
        // ... but outside a string it is not JSON.
        DatagramCase{"latin1_byte_outside_string", withTx("12\xB5"), std::nullopt},
        DatagramCase{"int64_max", withTx("9223372036854775807"), txOf(9223372036854775807LL)},
        DatagramCase{"zero", withTx("0"), txOf(0)},
        DatagramCase{"minus_zero", withTx("-0"), txOf(0)},
        // No value of a sample is ever below zero.
        DatagramCase{"int64_min", withTx("-9223372036854775808"), std::nullopt},
        DatagramCase{"negative", withTx("-5"), std::nullopt},
        DatagramCase{"negative_begin_time", R"({"begin_time":-1,"t_sent_data":2,"t_recv_data":3,"tx":1,"rx":4})",
                     std::nullopt},
        DatagramCase{"negative_total", R"({"begin_time":1,"t_sent_data":2,"t_recv_data":-3,"tx":1,"rx":4})",
                     std::nullopt},
        DatagramCase{"negative_rx", R"({"begin_time":1,"t_sent_data":2,"t_recv_data":3,"tx":1,"rx":-4})",
                     std::nullopt},
        DatagramCase{"above_int64", withTx("9223372036854775808"), std::nullopt},
        DatagramCase{"fraction", withTx("1.5"), std::nullopt},
        DatagramCase{"whole_float", withTx("1.0"), std::nullopt},
        DatagramCase{"exponent", withTx("1e3"), std::nullopt},
        DatagramCase{"string_number", withTx("\"12\""), std::nullopt},
        DatagramCase{"boolean", withTx("true"), std::nullopt},
        DatagramCase{"null", withTx("null"), std::nullopt},
        DatagramCase{"object", withTx("{}"), std::nullopt},
        DatagramCase{"tx_missing", R"({"begin_time":1,"t_sent_data":2,"t_recv_data":3,"rx":4})", std::nullopt},
        DatagramCase{"begin_time_missing", R"({"t_sent_data":2,"t_recv_data":3,"tx":1,"rx":4})", std::nullopt},
        DatagramCase{"key_differs_in_case", R"({"begin_time":1,"t_sent_data":2,"t_recv_data":3,"TX":1,"rx":4})",
                     std::nullopt},
        DatagramCase{"array", "[" + kGood + "]", std::nullopt},
        DatagramCase{"empty", "", std::nullopt},
        DatagramCase{"only_space", " \n", std::nullopt},
        DatagramCase{"json_null", "null", std::nullopt},
        DatagramCase{"not_json", "hello tunnel", std::nullopt},
        DatagramCase{"truncated", kGood.substr(0, kGood.size() - 1), std::nullopt},
        DatagramCase{"two_objects", kGood + kGood, std::nullopt},
        DatagramCase{"trailing_nul", kGood + std::string(1, '\0'), std::nullopt},
        DatagramCase{"deep_nesting", std::string(5000, '[') + std::string(5000, ']'), std::nullopt}),
    [](const ::testing::TestParamInfo<DatagramCase> &info) { return std::string(info.param.name); });

TEST(StatdataRecord, WritesTheFiveKeysInOrderAndReadsThemBack)
{
    // Must equal kGood byte for byte, which fixes both key order and the compact form.
    const Json json = kGoodSample.toJson();
    EXPECT_EQ(json.dump(), kGood);
    const Result<Statdata> back = Statdata::fromJson(json);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), kGoodSample);
    // An array is refused as a sample, as in decodeStatDatagram's array row.
    EXPECT_FALSE(Statdata::fromJson(Json::array()).ok());
}

TEST(NetworkAdapterRecord, AbsentFieldsStayAbsent)
{
    const NetworkAdapter fresh;
    EXPECT_FALSE(fresh.name.has_value());
    EXPECT_FALSE(fresh.ip.has_value());
    // An unset adapter writes both keys as null instead of leaving them out.
    EXPECT_EQ(fresh.toJson().dump(), R"({"name":null,"ip":null})");

    const NetworkAdapter eth{QStringLiteral("eth0"), QStringLiteral("fd00::2")};
    const Result<NetworkAdapter> back = NetworkAdapter::fromJson(eth.toJson());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), eth);
    // An empty object decodes to the default adapter, so both keys are optional on input.
    EXPECT_EQ(NetworkAdapter::fromJson(Json::object()).value(), NetworkAdapter{});
    // A present key of the wrong type still fails.
    EXPECT_FALSE(NetworkAdapter::fromJson(Json::parse(R"({"name":"eth0","ip":5})")).ok());
}

// Compares key lists built from items(), relying on items() to yield the encoding order. Each
// value must then be an integer for the five port and timeout keys and a string for every other
// key.
TEST(SsrConfigDocument, FreshDocumentHasEveryKeyInOrderWithItsType)
{
    const Json json = Json::parse(SsrConfig().toJsonText().toStdString());
    const std::vector<std::string> topKeys = {"password", "method", "protocol", "protocol_param", "obfs",
                                              "obfs_param", "udp", "idle_timeout", "connect_timeout",
                                              "udp_timeout", "client_settings"};
    std::vector<std::string> keys;
    for (const auto &item : json.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, topKeys);

    const std::vector<std::string> settingKeys = {"server", "server_port", "listen_address", "listen_port",
                                                  "bind_ifaddress", "acl_file", "log_file", "stat_address"};
    keys.clear();
    for (const auto &item : json["client_settings"].items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, settingKeys);

    // Numbers are exactly these five; everything else, "udp" included, is a string.
    const auto isNumberKey = [](const std::string &k) {
        return k == "idle_timeout" || k == "connect_timeout" || k == "udp_timeout" || k == "server_port"
            || k == "listen_port";
    };
    // Walks the top level and client_settings, skipping client_settings itself, the one nested
    // object.
    for (const Json *object : {&json, &json["client_settings"]})
        for (const auto &item : object->items()) {
            if (item.key() == "client_settings")
                continue;
            if (isNumberKey(item.key())) {
                EXPECT_TRUE(item.value().is_number_integer()) << item.key();
            } else {
                EXPECT_TRUE(item.value().is_string()) << item.key();
            }
        }
    EXPECT_EQ(json["udp"], "true");
    // The default rule file is a bare name, not a path.
    EXPECT_EQ(json["client_settings"]["acl_file"], "go-china.acl");

    // Compact form, as the host receives it.
    EXPECT_EQ(SsrConfig().toJsonText().toStdString(),
              R"({"password":"","method":"","protocol":"","protocol_param":"","obfs":"","obfs_param":"",)"
              R"("udp":"true","idle_timeout":30,"connect_timeout":6,"udp_timeout":6,"client_settings":)"
              R"({"server":"","server_port":0,"listen_address":"127.0.0.1","listen_port":1080,)"
              R"("bind_ifaddress":"","acl_file":"go-china.acl","log_file":"","stat_address":"127.0.0.1:1090"}})");
}

// Sets eight fields, then compares every other key with a fresh document's, to show assignment
// changes nothing else.
TEST(SsrConfigDocument, FilledDocumentChangesOnlyTheAssignedFields)
{
    SsrConfig config;
    // Decoded as UTF-8: a quote, a backslash, a slash, a closing script tag and non-ASCII text.
    config.password = QString::fromUtf8(R"(p"a\ss/</script>密码)");
    config.method = QStringLiteral("aes-256-cfb");
    config.protocol = QStringLiteral("auth_aes128_md5");
    config.obfs = QStringLiteral("tls1.2_ticket_auth");
    config.clientSettings->server = QStringLiteral("127.0.3.40");
    config.clientSettings->serverPort = 8388;
    config.clientSettings->aclFile = QStringLiteral("/home/u/.local/share/Tarnfly/all.acl");
    config.clientSettings->bindIfaddress = QStringLiteral("192.0.2.2");

    // fresh comes straight from toJson, while filled goes through the text form, so untouched keys
    // also show both encodings agree.
    const Json fresh = SsrConfig().toJson();
    const Json filled = Json::parse(config.toJsonText().toStdString());
    const std::set<std::string> assigned = {"password", "method", "protocol", "obfs"};
    const std::set<std::string> assignedSettings = {"server", "server_port", "acl_file", "bind_ifaddress"};
    for (const auto &item : fresh.items()) {
        if (item.key() != "client_settings" && !assigned.count(item.key())) {
            EXPECT_EQ(filled[item.key()], item.value()) << item.key();
        }
    }
    for (const auto &item : fresh["client_settings"].items()) {
        if (!assignedSettings.count(item.key())) {
            EXPECT_EQ(filled["client_settings"][item.key()], item.value()) << item.key();
        }
    }

    // Quotes, backslashes and non-ASCII survive encoding and decoding unchanged.
    EXPECT_EQ(QString::fromStdString(filled["password"].get<std::string>()), config.password);
    EXPECT_EQ(filled["client_settings"]["server_port"], 8388);
    EXPECT_EQ(filled["client_settings"]["listen_port"], 1080);
    EXPECT_EQ(filled["client_settings"]["stat_address"], "127.0.0.1:1090");
    EXPECT_EQ(filled["client_settings"]["bind_ifaddress"], "192.0.2.2");
}

// The tunnel's SOCKS port and the address it sends figures to follow the settings, so
// the figures reach the port the app's listener was opened on.
TEST(SsrConfigDocument, LocalPortsComeFromTheSettings)
{
    // Settings::current is process-wide, so the saved copy is restored right after encoding,
    // before any later test reads it.
    const tarnfly::Settings saved = tarnfly::Settings::current();
    tarnfly::Settings settings = saved;
    settings.statPort = 41090;
    settings.socksPort = 41080;
    tarnfly::Settings::setCurrent(settings);
    // Constructed and encoded while the changed settings are current.
    const Json json = SsrConfig().toJson();
    tarnfly::Settings::setCurrent(saved);
    EXPECT_EQ(json["client_settings"]["listen_port"], 41080);
    EXPECT_EQ(json["client_settings"]["stat_address"], "127.0.0.1:41090");
    // listen_address is not one of the changed settings and stays the loopback default.
    EXPECT_EQ(json["client_settings"]["listen_address"], "127.0.0.1");
}

// With clientSettings reset, the key is left out instead of written as null.
TEST(SsrConfigDocument, AbsentSettingsAreLeftOut)
{
    SsrConfig config;
    config.clientSettings.reset();
    const Json json = config.toJson();
    EXPECT_FALSE(json.contains("client_settings"));
    // The eleven top-level keys of a fresh document, less client_settings.
    EXPECT_EQ(json.size(), 10u);
}

} // namespace
