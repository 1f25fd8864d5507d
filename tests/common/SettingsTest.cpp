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
    QProcessEnvironment env;
    env.insert("TARNFLY_CONFIG", file);
    env.insert("TARNFLY_API_BASE", "https://127.0.0.1:9443");
    env.insert("TARNFLY_CA_FILE", "/tmp/ca.pem");

    const Settings s = Settings::fromEnvironment(env);
    EXPECT_EQ(s.apiBase, "https://127.0.0.1:9443");               // env beats file
    EXPECT_EQ(s.storeKey, "0123456789abcdef0123456789abcdef");    // file beats default
    EXPECT_EQ(s.groupId, "group.file");
    EXPECT_EQ(s.caFile, "/tmp/ca.pem");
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
    EXPECT_TRUE(s.configFile.isEmpty());
}

TEST(Settings, DescribeNeverShowsSecrets)
{
    const Settings s = Settings::defaults();
    const QString text = s.describe();
    for (const QString &secret : {s.nodeKey, s.nodeIv, s.storeKey})
        EXPECT_FALSE(text.contains(secret)) << text.toStdString();
    EXPECT_TRUE(text.contains(s.apiBase));
}

TEST(Sensitive, MasksQueryParameterWhereverItStands)
{
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"https://h/v1/?op=login&_key=abc123&lang=en", "https://h/v1/?op=login&_key=******&lang=en"},
        {"https://h/v1/?_key=abc", "https://h/v1/?_key=******"},
        {"https://h/v1/?op=x&_key=&lang=en", "https://h/v1/?op=x&_key=&lang=en"},
        {"https://h/v1/?op=x&my_key=keep&_key=a&_key=b", "https://h/v1/?op=x&my_key=keep&_key=******&_key=******"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tarnfly::maskQueryParameter(c.in, u"_key"), c.out);
}
