// The desktop's proxy settings pointed at the tunnel and put back, in this process, for each
// desktop we know.
// GLib's headers first: Qt's "signals" keyword would otherwise rename a member of theirs.
#include <gio/gio.h>

#include "Desktops.h"

#include "tarnfly/SystemProxy.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

TEST(SystemProxy, AKioslavercMadeForTheLinkGoesWithIt)
{
    // A fresh Plasma user has no kioslaverc, or one without the proxy group: whatever was
    // added for the link goes with it.
    const struct {
        const char *name;
        const char *before; // nullptr: no file
    } rows[] = {{"none", nullptr}, {"other groups", "[$Version]\nupdate_info=kioslave.upd:x\n"}};
    for (const auto &row : rows) {
        auto kde = Store::make("kde", "KDE");
        const QString path = QString::fromStdString(kde->configHome() + "/kioslaverc");
        if (row.before) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(row.before);
        }
        const Environment env = Environment::fromProcess();
        ASSERT_EQ(apply(env, "127.0.0.1", 41080).error, "") << row.name;
        EXPECT_EQ(kde->values(), kde->connected(41080)) << row.name;
        EXPECT_EQ(restore(env).error, "") << row.name;
        EXPECT_EQ(QFile::exists(path), row.before != nullptr) << row.name;
        EXPECT_EQ(kde->snapshot(), row.before ? std::string(row.before) : std::string()) << row.name;
    }
}

// Run in a process of its own by the test below: GLib picks its default GSettings back end
// once per process.
TEST(SystemProxyChild, ApplyOnTheBackEndNamedBySysproxyTestBackend)
{
    const QByteArray backend = qgetenv("SYSPROXY_TEST_BACKEND");
    if (backend.isEmpty())
        GTEST_SKIP() << "started by AGnomeStoreThisProcessCannotTrustIsRefusedBeforeAnyChange";
    auto gnome = Store::make("gnome", "GNOME");
    qputenv("GSETTINGS_BACKEND", backend);
    const Environment env = Environment::fromProcess();
    const Outcome applied = apply(env, "127.0.0.1", 41080);
    EXPECT_NE(applied.error, "");
    EXPECT_NE(applied.error.find(backend == "dconf" ? "database" : "not stored"), std::string::npos) << applied.error;
    EXPECT_FALSE(applied.changed);
    EXPECT_FALSE(pending(env));
}

TEST(SystemProxy, AGnomeStoreThisProcessCannotTrustIsRefusedBeforeAnyChange)
{
    // GSettings back ends whose values would not be the desktop's: one that keeps them in
    // this process only, and dconf whose database is not in this process's config folder
    // (a process started with a config folder of its own, as the demo is). Neither may
    // change anything, nor leave saved values that would later be "put back".
    for (const char *backend : {"memory", "dconf"}) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SYSPROXY_TEST_BACKEND"), QString::fromLatin1(backend));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=SystemProxyChild.*")});
        ASSERT_TRUE(child.waitForFinished(60000)) << backend;
        const QByteArray output = child.readAll();
        EXPECT_EQ(child.exitCode(), 0) << backend << "\n" << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << backend << "\n" << output.toStdString();
    }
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

TEST_P(SystemProxyDesktops, ASavedValueTamperedWithIsNotPutIntoTheDesktopAsWritten)
{
    // Someone with the user's files edits the saved values while connected: a KDE line
    // with the "[$e]" flag (KConfig expands the value, commands included) and a value
    // that hands a command to the shell, and values with a bare CR (KConfig reads it as a
    // line end; in GNOME it lands in a host name). Such values are not put back; the key is
    // left at its default instead.
    const Environment env = Environment::fromProcess();
    ASSERT_EQ(apply(env, "127.0.0.1", 41080).error, "");
    QFile f(QString::fromStdString(desktop->stateFile()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    nlohmann::json state = nlohmann::json::parse(f.readAll().toStdString());
    f.close();
    bool flagged = false;
    for (auto &[key, value] : state["saved"].items()) {
        if (state["desktop"] == "kde" && !flagged) {
            value = key + "[$e]=$(touch /nonexistent/tarnfly-owned)";
            flagged = true;
        } else if (state["desktop"] == "kde") {
            value = key + "=0\rhttpsProxy=http://192.0.2.66 8080";
        } else {
            value = "'192.0.2.66\rsocks=x'";
        }
    }
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QByteArray::fromStdString(state.dump()));
    f.close();
    restore(env);
    EXPECT_FALSE(pending(env));
    const std::string after = desktop->snapshot();
    EXPECT_EQ(after.find("[$e]"), std::string::npos) << after;
    EXPECT_EQ(after.find('\r'), std::string::npos) << after;
    EXPECT_EQ(after.find("192.0.2.66"), std::string::npos) << after;
    for (const auto &[key, value] : desktop->values())
        EXPECT_EQ(value.find('\r'), std::string::npos) << key;
}

TEST(SystemProxy, ASymlinkedKioslavercStaysALink)
{
    // Dotfiles kept in a repository and linked in: the link stays, the file it points at
    // is what changes and what is put back.
    auto kde = Store::make("kde", "KDE");
    kde->seed();
    const std::string link = kde->configHome() + "/kioslaverc";
    const std::string target = kde->configHome() + "/dotfiles-kioslaverc";
    ASSERT_EQ(::rename(link.c_str(), target.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    QFile original(QString::fromStdString(target));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray seeded = original.readAll();
    original.close();
    const Environment env = Environment::fromProcess();
    ASSERT_EQ(apply(env, "127.0.0.1", 41080).error, "");
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "replaced by a plain file on the way in";
    EXPECT_EQ(kde->values(), kde->connected(41080));
    EXPECT_EQ(restore(env).error, "");
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "replaced by a plain file on the way back";
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_EQ(original.readAll(), seeded);
}

TEST(SystemProxy, KioIsToldToReadItsSettingsAgainOnBothWays)
{
    // A private session bus; what KIO's programs listen for is heard on it.
    auto kde = Store::make("kde", "KDE");
    kde->seed();
    QTemporaryDir busDir;
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                 QStringLiteral("--print-address=1"),
                                                 QStringLiteral("--address=unix:path=") + busDir.filePath("bus")});
    ASSERT_TRUE(daemon.waitForReadyRead(30000)) << "dbus-daemon did not start";
    const std::string address = daemon.readLine().trimmed().toStdString();

    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError *error = nullptr;
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                             | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(bus, nullptr) << (error ? error->message : "");
    int heard = 0;
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "/KIO/Scheduler", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *, gpointer count) {
            ++*static_cast<int *>(count);
        },
        &heard, nullptr);
    // A round trip: the bus has our match rule before anything is sent.
    GVariant *id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
    ASSERT_NE(id, nullptr);
    g_variant_unref(id);
    auto hear = [&](int count) {
        QDeadlineTimer guard(30000);
        while (heard < count && !guard.hasExpired())
            if (!g_main_context_iteration(context, FALSE))
                QThread::msleep(5);
        return heard == count;
    };

    Environment env = Environment::fromProcess();
    env.sessionBus = address;
    EXPECT_EQ(apply(env, "127.0.0.1", 41080).error, "");
    EXPECT_TRUE(hear(1));
    EXPECT_EQ(restore(env).error, "");
    EXPECT_TRUE(hear(2));

    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    daemon.kill();
    daemon.waitForFinished();
}
