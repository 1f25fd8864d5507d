// The desktop's proxy settings pointed at the tunnel and put back, in this process, for each
// desktop we know.
#include "Desktops.h"

#include "tarnfly/SystemProxy.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace sp = tarnfly::sysproxy;
using namespace sp;
using Store = sysproxytest::Desktop;

namespace {

struct DesktopRow {
    const char *kind;
    const char *xdgCurrentDesktop;
};

class SystemProxyDesktops : public ::testing::TestWithParam<DesktopRow> {
protected:
    void SetUp() override
    {
        desktop = Store::make(GetParam().kind, GetParam().xdgCurrentDesktop);
        desktop->seed();
        seeded = desktop->snapshot();
        before = desktop->values();
    }

    std::unique_ptr<Store> desktop;
    std::string seeded;
    std::map<std::string, std::string> before;
};

unsigned modeOf(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

} // namespace

TEST_P(SystemProxyDesktops, ConnectSetsEveryValueAndDisconnectPutsBackEachExactly)
{
    const Environment env = Environment::fromProcess();
    ASSERT_EQ(env.stateFile, desktop->stateFile());

    const Outcome applied = apply(env, "127.0.0.1", 41080);
    EXPECT_EQ(applied.error, "");
    EXPECT_TRUE(applied.changed);
    EXPECT_STREQ(desktopName(applied.desktop), desktop->name());
    EXPECT_EQ(desktop->values(), desktop->connected(41080));
    // The saved values are private: 0600 in a 0700 folder.
    EXPECT_EQ(modeOf(desktop->stateFile()), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(QString::fromStdString(desktop->stateFile())).path().toStdString()), 0700u);

    const Outcome restored = restore(env);
    EXPECT_EQ(restored.error, "");
    EXPECT_TRUE(restored.changed);
    EXPECT_EQ(desktop->values(), before);
    EXPECT_EQ(desktop->snapshot(), seeded);
    EXPECT_FALSE(pending(env));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(desktop->stateFile())));

    // Nothing left to do is no error and no write.
    const Outcome again = restore(env);
    EXPECT_EQ(again.error, "");
    EXPECT_FALSE(again.changed);
}

TEST_P(SystemProxyDesktops, AValueTheUserChangedWhileConnectedIsKept)
{
    const Environment env = Environment::fromProcess();
    ASSERT_EQ(apply(env, "127.0.0.1", 41080).error, "");
    const auto [key, mine] = desktop->userChange();

    EXPECT_EQ(restore(env).error, "");
    auto expected = before;
    expected[key] = mine;
    EXPECT_EQ(desktop->values(), expected);
    EXPECT_EQ(desktop->snapshot(), desktop->seededWithChange());
}

TEST_P(SystemProxyDesktops, AStateLeftByACrashedRunIsPutBackBeforeTheNextSave)
{
    // The first run's tunnel died with nobody to restore; the next connect, on another
    // port, must not take the first run's values for the user's.
    const Environment env = Environment::fromProcess();
    ASSERT_EQ(apply(env, "127.0.0.1", 41080).error, "");
    ASSERT_EQ(apply(env, "127.0.0.1", 41081).error, "");
    EXPECT_EQ(desktop->values(), desktop->connected(41081));

    EXPECT_EQ(restore(env).error, "");
    EXPECT_EQ(desktop->values(), before);
    EXPECT_EQ(desktop->snapshot(), seeded);
}

INSTANTIATE_TEST_SUITE_P(Desktops, SystemProxyDesktops,
                         ::testing::Values(DesktopRow{"gnome", "ubuntu:GNOME"}, DesktopRow{"kde", "KDE"}),
                         [](const auto &info) { return std::string(info.param.kind); });

TEST(SystemProxy, ADesktopWithNeitherIsUntouched)
{
    // Both stores exist, as on a machine where GNOME and KDE are installed beside the
    // desktop in use; neither may change.
    auto gnome = Store::make("gnome", "XFCE");
    gnome->seed();
    QFile kde(QString::fromStdString(gnome->configHome() + "/kioslaverc"));
    ASSERT_TRUE(kde.open(QIODevice::WriteOnly));
    kde.write("[Proxy Settings]\nProxyType=0\n");
    kde.close();
    const std::string keyfile = gnome->snapshot();

    const Environment env = Environment::fromProcess();
    const Outcome applied = apply(env, "127.0.0.1", 41080);
    EXPECT_EQ(applied.error, "");
    EXPECT_FALSE(applied.changed);
    EXPECT_EQ(applied.desktop, sp::Desktop::None);
    EXPECT_FALSE(pending(env));
    EXPECT_EQ(gnome->snapshot(), keyfile);
    ASSERT_TRUE(kde.open(QIODevice::ReadOnly));
    EXPECT_EQ(kde.readAll(), "[Proxy Settings]\nProxyType=0\n");
}

TEST(SystemProxy, DetectsTheDesktopFromItsName)
{
    // The schema is installed on this machine (gsettings-desktop-schemas).
    const struct {
        const char *current;
        tarnfly::sysproxy::Desktop expected;
    } rows[] = {
        {"GNOME", sp::Desktop::Gnome},      {"ubuntu:GNOME", sp::Desktop::Gnome},
        {"X-Cinnamon", sp::Desktop::Gnome}, {"MATE", sp::Desktop::Gnome},
        {"Budgie:GNOME", sp::Desktop::Gnome}, {"Unity", sp::Desktop::Gnome},
        {"gnome", sp::Desktop::Gnome},      {"KDE", sp::Desktop::Kde},
        {"XFCE", sp::Desktop::None},        {"", sp::Desktop::None},
        {"GNOMEish", sp::Desktop::None},    {"LXQt:KDEish", sp::Desktop::None},
    };
    for (const auto &row : rows) {
        Environment env;
        env.currentDesktop = row.current;
        EXPECT_EQ(detect(env), row.expected) << row.current;
    }
}

TEST(SystemProxy, ADamagedStateFileIsRemovedAndChangesNothing)
{
    auto kde = Store::make("kde", "KDE");
    kde->seed();
    const Environment env = Environment::fromProcess();
    ASSERT_EQ(apply(env, "127.0.0.1", 41080).error, "");
    const std::string connected = kde->snapshot();
    for (const char *text : {"{", "[]", R"({"desktop":"kde","host":"127.0.0.1","port":70000,"saved":{}})",
                             R"({"desktop":"kde","host":"127.0.0.1","port":1,"saved":[[[[[[[[]]]]]]]]})"}) {
        QFile f(QString::fromStdString(kde->stateFile()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        EXPECT_NE(restore(env).error, "") << text;
        EXPECT_FALSE(pending(env)) << text;
        EXPECT_EQ(kde->snapshot(), connected) << text;
    }
}
