/*
 * Checks how Settings::fromEnvironment layers its values: the defaults, then the file named by
 * TARNFLY_CONFIG, then TARNFLY_ variables, and how the port fields take or refuse a value at each
 * layer. It also checks that describe() and maskQueryParameter keep secret values out of the text
 * they produce. Each test builds its own QProcessEnvironment and temporary directory, so the real
 * environment and files of the test process play no part.
 */
#include "tarnfly/Sensitive.h"
#include "tarnfly/Settings.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using tarnfly::Settings;

TEST(Settings, DefaultsThenFileThenEnvironment)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("tarnfly.conf");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("api_base=https://file.example:8443\nstore_key=0123456789abcdef0123456789abcdef\n"
                "group_id=group.file\n");
    }
    // An empty QProcessEnvironment, so only the variables inserted here are seen by
    // fromEnvironment.
    QProcessEnvironment env;
    env.insert("TARNFLY_CONFIG", file);
    env.insert("TARNFLY_API_BASE", "https://127.0.0.1:9443");
    env.insert("TARNFLY_CA_FILE", "/tmp/ca.pem");

    const Settings s = Settings::fromEnvironment(env);
    EXPECT_EQ(s.apiBase, "https://127.0.0.1:9443");               // env beats file
    EXPECT_EQ(s.storeKey, "0123456789abcdef0123456789abcdef");    // file beats default
    EXPECT_EQ(s.groupId, "group.file");
    EXPECT_EQ(s.caFile, "/tmp/ca.pem");
    // nodeIv is set in neither the file nor the environment, so it must equal the value defaults()
    // gives.
    EXPECT_EQ(s.nodeIv, Settings::defaults().nodeIv);               // untouched default
    EXPECT_EQ(s.placeholderUuid, "c31e7a9f5b2d4c6e8a0b3f5d7c9e1a2b");
    EXPECT_EQ(s.configFile, file);
}

TEST(Settings, MissingConfigFileKeepsDefaults)
{
    QProcessEnvironment env;
    env.insert("TARNFLY_CONFIG", "/nonexistent/tarnfly.conf");
    const Settings s = Settings::fromEnvironment(env);
    EXPECT_EQ(s.apiBase, Settings::defaults().apiBase);
    // A config file that cannot be read is not recorded, so configFile stays empty instead of
    // naming the path that was tried.
    EXPECT_TRUE(s.configFile.isEmpty());
}

TEST(Settings, DescribeNeverShowsSecrets)
{
    const Settings s = Settings::defaults();
    const QString text = s.describe();
    // The key and IV values must not appear in the description, while apiBase must, which shows
    // describe() is not merely empty.
    for (const QString &secret : {s.nodeKey, s.nodeIv, s.storeKey})
        EXPECT_FALSE(text.contains(secret)) << text.toStdString();
    EXPECT_TRUE(text.contains(s.apiBase));
}

TEST(Sensitive, MasksQueryParameterWhereverItStands)
{
    struct Case {
        const char *in, *out;
    };
    // The third row shows an empty value is left as it is, with no mask; the fourth shows that
    // each repeat of the parameter is masked and that a longer name ending in the same text,
    // "my_key", is not touched.
    const Case cases[] = {
        {"https://h/v1/?op=login&_key=abc123&lang=en", "https://h/v1/?op=login&_key=******&lang=en"},
        {"https://h/v1/?_key=abc", "https://h/v1/?_key=******"},
        {"https://h/v1/?op=x&_key=&lang=en", "https://h/v1/?op=x&_key=&lang=en"},
        {"https://h/v1/?op=x&my_key=keep&_key=a&_key=b", "https://h/v1/?op=x&my_key=keep&_key=******&_key=******"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tarnfly::maskQueryParameter(c.in, u"_key"), c.out);
}

// The local ports: defaults, then the file, then the environment; a value that is no
// port number leaves the earlier one in place.
struct PortCase {
    const char *name;
    // A newline is written after it in every case, so "" still gives a file that exists, holding
    // one empty line.
    const char *fileLine; // written to the config file ("" for none)
    const char *envValue; // TARNFLY_STAT_PORT, nullptr for unset
    quint16 statPort;
};

class SettingsPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(SettingsPort, StatPortFollowsFileThenEnvironment)
{
    const PortCase &c = GetParam();
    QTemporaryDir dir;
    const QString file = dir.filePath("tarnfly.conf");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.fileLine);
        f.write("\n");
    }
    QProcessEnvironment env;
    env.insert("TARNFLY_CONFIG", file);
    if (c.envValue)
        env.insert("TARNFLY_STAT_PORT", c.envValue);
    const Settings s = Settings::fromEnvironment(env);
    EXPECT_EQ(s.statPort, c.statPort);
    // These rows never set the SOCKS or echo port, so both must keep their defaults whatever
    // happens to stat_port.
    EXPECT_EQ(s.socksPort, 1080);
    EXPECT_EQ(s.echoPort, 5252);
    // describe() must report the port that was actually chosen, not the refused one.
    EXPECT_TRUE(s.describe().contains(QStringLiteral("stat_port=%1").arg(c.statPort)));
}

// Tracing the rows: "zero_refused" has 41090 in the file and "0" in the environment, and since 0
// is refused the file's 41090 stays; "too_large_refused" has no file value, so 65536 falls back to
// the default 1090; "not_a_number_refused" has a bad file value and an empty environment value,
// both ignored; "env_padded" shows spaces around the number are trimmed.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsPort,
    ::testing::Values(PortCase{"default", "", nullptr, 1090},
                      PortCase{"file", "stat_port=41090", nullptr, 41090},
                      PortCase{"env_beats_file", "stat_port=41090", "42090", 42090},
                      PortCase{"env_padded", "", " 42091 ", 42091},
                      PortCase{"zero_refused", "stat_port=41090", "0", 41090},
                      PortCase{"too_large_refused", "", "65536", 1090},
                      PortCase{"negative_refused", "stat_port=-5", nullptr, 1090},
                      PortCase{"not_a_number_refused", "stat_port=10x9", "", 1090},
                      PortCase{"highest", "stat_port=65535", nullptr, 65535}),
    [](const ::testing::TestParamInfo<PortCase> &info) { return std::string(info.param.name); });

// Each port reads both layers on its own: echo_port's environment value overrides the file's
// 45252, socks_port has only its file value, and stat_port has neither and keeps the default.
TEST(Settings, SocksAndEchoPortsFromFileAndEnvironment)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("tarnfly.conf");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("socks_port=41080\necho_port=45252\n");
    }
    QProcessEnvironment env;
    env.insert("TARNFLY_CONFIG", file);
    env.insert("TARNFLY_ECHO_PORT", "46252");
    const Settings s = Settings::fromEnvironment(env);
    EXPECT_EQ(s.socksPort, 41080);
    EXPECT_EQ(s.echoPort, 46252);
    EXPECT_EQ(s.statPort, 1090);
}
