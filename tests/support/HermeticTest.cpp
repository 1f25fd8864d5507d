// The test main cuts every test process off from the user: run this very binary again
// as a child with a hostile user's environment (variables and a settings file of their
// own) and check, inside the child, that none of it arrives.
#include "Hermetic.h"
#include "TestSupport.h"

#include "tarnfly/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Set only in the child; not a TARNFLY_* name, so the isolation leaves it alone.
const char kProbe[] = "HERMETIC_PROBE_HOSTILE_HOME";

bool under(const QString &path, const QString &root)
{
    return !root.isEmpty() && QDir::cleanPath(path).startsWith(QDir::cleanPath(root) + QLatin1Char('/'));
}

} // namespace

// Disabled: it runs only as the child of UserSettingsNeverReachATest.
TEST(Hermetic, DISABLED_ChildSeesNothingOfTheUsersSettings)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty(kProbe)) << "run by UserSettingsNeverReachATest";
    const QString hostileHome = qEnvironmentVariable(kProbe);

    const tarnfly::Settings defaults = tarnfly::Settings::defaults();
    const tarnfly::Settings &current = tarnfly::Settings::current();
    EXPECT_EQ(current.placeholderUuid, defaults.placeholderUuid);
    EXPECT_EQ(current.nodeKey, defaults.nodeKey);
    EXPECT_EQ(current.apiBase, defaults.apiBase);
    EXPECT_EQ(current.tunnelProgram, QStringLiteral("/kept/on/purpose"));

    EXPECT_FALSE(qEnvironmentVariableIsSet("TARNFLY_PLACEHOLDER_UUID"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("TARNFLY_API_BASE"));
    const QString config = qEnvironmentVariable("TARNFLY_CONFIG");
    EXPECT_TRUE(under(config, testsupport::privateRoot())) << config.toStdString();
    EXPECT_EQ(QFileInfo(config).size(), 0);
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString path = qEnvironmentVariable(name);
        EXPECT_TRUE(under(path, testsupport::privateRoot())) << name << "=" << path.toStdString();
        EXPECT_FALSE(under(path, hostileHome)) << name;
    }

    // A process the test starts gets a profile of its own, not the test's and not the user's.
    QTemporaryDir childRoot;
    const QProcessEnvironment child = testsupport::childEnvironment(childRoot.path());
    EXPECT_TRUE(under(child.value(QStringLiteral("HOME")), childRoot.path()));
    EXPECT_TRUE(under(child.value(QStringLiteral("TARNFLY_CONFIG")), childRoot.path()));
    EXPECT_FALSE(child.contains(QStringLiteral("TARNFLY_PLACEHOLDER_UUID")));
}

TEST(Hermetic, UserSettingsNeverReachATest)
{
    // A user who followed the README: their own variables and a settings file in their
    // config folder, naming a node key and a placeholder device identifier.
    QTemporaryDir user;
    ASSERT_TRUE(user.isValid());
    const QString configDir = QDir(user.path()).filePath(QStringLiteral(".config/tarnfly"));
    ASSERT_TRUE(QDir().mkpath(configDir));
    QFile conf(QDir(configDir).filePath(QStringLiteral("tarnfly.conf")));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write("node_key=0123456789abcdef0123456789abcdef\nplaceholder_uuid=ffff\napi_base=https://user.invalid\n");
    conf.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), user.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QDir(user.path()).filePath(QStringLiteral(".config")));
    env.remove(QStringLiteral("TARNFLY_CONFIG"));
    env.insert(QStringLiteral("TARNFLY_PLACEHOLDER_UUID"), QStringLiteral("0000"));
    env.insert(QStringLiteral("TARNFLY_API_BASE"), QStringLiteral("https://env.invalid"));
    // What a test's registration pins on purpose stays.
    env.insert(QStringLiteral("TARNFLY_TUNNEL_PROGRAM"), QStringLiteral("/kept/on/purpose"));
    env.insert(QStringLiteral("TARNFLY_TEST_KEEP"), QStringLiteral("TARNFLY_TUNNEL_PROGRAM"));
    env.insert(QLatin1String(kProbe), user.path());

    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=Hermetic.DISABLED_ChildSeesNothingOfTheUsersSettings")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}
