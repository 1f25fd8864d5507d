// The app on a desktop, run as its own process on an X server and a session bus of the
// test's own: its tray icon (Qt's StatusNotifierItem on the bus) shows the link in picture,
// tool tip and menu, and the menu drives the link; closing the window while connected
// keeps the app in the tray (said once, by a desktop notification); a second start brings
// the window back and ends; where no tray runs, closing the window ends the app as before.
// The tunnel is the stub, so the link's states come from a real host and process.
#include "SessionBus.h"

#include "InspectorClient.h"
#include "ProviderProcess.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>

using desktoptest::Session;
using testsupport::InspectedApp;
using testsupport::InspectorClient;
using testsupport::ProviderProcess;
using testsupport::waitUntil;

namespace {

const char *const kNodes = R"({"nodes":[
 {"node_id":"102","node_name":"Hong Kong","icon":"hk","node_type":1,"host":2,"port":8382,"password":"hk-pass",
  "method":"chacha20","protocol":"origin","obfs":"plain","echo":"normal","default":true}]})";

quint16 freeUdpPort()
{
    QUdpSocket probe;
    return probe.bind(QHostAddress::LocalHost, 0) ? probe.localPort() : 0;
}

quint16 freeTcpPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

bool windowVisible(InspectorClient &client)
{
    return client.get(QStringLiteral("rootWindow"), QStringLiteral("visible")).value("value").toBool();
}

int countSummary(const Session &session, const QString &summary, const QString &body = {})
{
    int n = 0;
    for (const auto &note : session.notifications.received)
        if (note.summary == summary && (body.isEmpty() || note.body == body))
            ++n;
    return n;
}

std::string notes(const Session &session)
{
    std::string out;
    for (const auto &note : session.notifications.received)
        out += (note.summary + " | " + note.body + "\n").toStdString();
    return out;
}

// The provider with one plain node, the app's environment for a desktop session.
struct Stage {
    QTemporaryDir fixtures;
    std::unique_ptr<ProviderProcess> provider;
    QProcessEnvironment env;

    Stage(const Session &session, const char *lang, const char *block)
    {
        QFile version(fixtures.filePath("version.json"));
        if (version.open(QIODevice::WriteOnly))
            version.write(R"({"version_name":"1.0.0","version_code":"1","update_type":0,"message":"","url":"/download/"})");
        version.close();
        QFile nodes(fixtures.filePath("nodes.json"));
        if (nodes.open(QIODevice::WriteOnly))
            nodes.write(kNodes);
        nodes.close();
        const quint16 echoPort = freeUdpPort();
        provider = std::make_unique<ProviderProcess>(QStringList{
            // The node is served (by ss-server), so the host finds it reachable before it
            // announces the link open; the tunnel itself is the stub.
            "--fixtures", fixtures.path(), "--option", "ss-nodes=on", "--option",
            QStringLiteral("node-block=%1").arg(QLatin1String(block)),
            "--option", QStringLiteral("echo-port=%1").arg(echoPort)});
        env.insert("LANG", QString::fromLatin1(lang));
        env.insert("LC_ALL", QString::fromLatin1(lang));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", session.display());
        env.insert("DBUS_SESSION_BUS_ADDRESS", session.busAddress());
        env.insert("TARNFLY_TUNNEL_PROGRAM", testsupport::builtProgram(QStringLiteral("tarnfly-tunnel-stub")));
        env.insert("TARNFLY_ECHO_PORT", QString::number(echoPort));
        env.insert("TARNFLY_STAT_PORT", QString::number(freeUdpPort()));
        env.insert("TARNFLY_SOCKS_PORT", QString::number(freeTcpPort()));
    }
};

// Whatever tunnel the app left running (it belongs to the session, not the window) is
// stopped with the test.
void stopTunnel(InspectedApp &app)
{
    const QString runtime = app.process().processEnvironment().value(QStringLiteral("XDG_RUNTIME_DIR"));
    QFile state(QDir(runtime).filePath(QStringLiteral("tarnfly/tunnel.state")));
    if (!state.open(QIODevice::ReadOnly))
        return;
    const qint64 pid = QJsonDocument::fromJson(state.readAll()).object().value("pid").toInteger();
    if (pid > 0)
        ::kill(pid_t(pid), SIGTERM);
}

struct LanguageRow {
    const char *lang, *suffix;
    const char *closed, *opened, *connect, *disconnect, *open, *quit, *nodePrefix;
    const char *connected, *disconnected, *keepsRunning;
};
void PrintTo(const LanguageRow &r, std::ostream *os) { *os << r.suffix; }

class DesktopTray : public testing::TestWithParam<LanguageRow> {};

} // namespace

TEST_P(DesktopTray, TrayShowsAndDrivesTheLinkAndKeepsTheAppWhileConnected)
{
    const LanguageRow &row = GetParam();
    Session session({true, true});
    ASSERT_TRUE(session.error().isEmpty()) << session.error().toStdString();
    Stage stage(session, row.lang, "127.0.16");
    ASSERT_TRUE(stage.provider->ready()) << stage.provider->output().toStdString();
    InspectedApp app({stage.provider->baseUrl(), stage.provider->caFile(), {}, true, stage.env});
    InspectorClient client;
    ASSERT_TRUE(client.connectTo(app.socketPath())) << app.output().toStdString();
    ASSERT_TRUE(client.waitFor({{"name", "mustReadAgree"}}).value("ok").toBool()) << app.output().toStdString();
    ASSERT_TRUE(client.click({{"name", "mustReadAgree"}}).value("ok").toBool());
    ASSERT_TRUE(client.waitFor({{"name", "linkButtonTap"}}).value("ok").toBool()) << app.output().toStdString();

    // The icon is on the panel, closed, with the service's default node in its menu.
    ASSERT_TRUE(waitUntil([&] { return !session.watcher.services.isEmpty(); }, 30000)) << app.output().toStdString();
    const QString nodeEntry = QString::fromUtf8(row.nodePrefix) + QStringLiteral("Hong Kong");
    const auto labels = [&] {
        QStringList out;
        for (const auto &entry : session.menu())
            out << QString(entry.second).remove(QLatin1Char('&'));
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return labels().contains(nodeEntry); }, 30000)) << labels().join('|').toStdString();
    EXPECT_TRUE(session.toolTip().contains(QString::fromUtf8(row.closed))) << session.toolTip().toStdString();
    QStringList shown = labels();
    shown.removeAll(QString()); // the separator
    EXPECT_EQ(shown, (QStringList{QString::fromUtf8(row.connect), nodeEntry, QString::fromUtf8(row.open),
                                  QString::fromUtf8(row.quit)}))
        << labels().join('|').toStdString();
    const QColor closedDot = session.iconPixel(0.78, 0.78);
    EXPECT_TRUE(closedDot.isValid());
    EXPECT_LT(qAbs(closedDot.green() - closedDot.red()), 30) << "a grey dot while closed";

    // Connect from the menu: picture, tool tip, menu and a notification follow.
    ASSERT_TRUE(session.clickMenu(QString::fromUtf8(row.connect))) << labels().join('|').toStdString();
    ASSERT_TRUE(waitUntil([&] { return session.toolTip().contains(QString::fromUtf8(row.opened)); }, 30000))
        << session.toolTip().toStdString() << app.output().toStdString();
    EXPECT_TRUE(session.toolTip().contains(QStringLiteral("Hong Kong")));
    const QColor openDot = session.iconPixel(0.78, 0.78);
    EXPECT_GT(openDot.green(), openDot.red() + 60) << "a green dot while open";
    EXPECT_TRUE(labels().contains(QString::fromUtf8(row.disconnect))) << labels().join('|').toStdString();
    EXPECT_TRUE(waitUntil([&] { return countSummary(session, QString::fromUtf8(row.connected), "Hong Kong") == 1; }))
        << notes(session);
    EXPECT_EQ(client.get("linkButton", "symbol").value("value").toString(), "pause");

    // Closing the window while connected: the app stays, in the tray, and says so once.
    ASSERT_TRUE(client.request({{"cmd", "close"}}).value("ok").toBool());
    ASSERT_TRUE(waitUntil([&] { return !windowVisible(client); }));
    EXPECT_EQ(app.process().state(), QProcess::Running);
    EXPECT_TRUE(waitUntil([&] { return countSummary(session, "Tarnfly Speed", QString::fromUtf8(row.keepsRunning)) == 1; }))
        << notes(session);

    // A second start brings the window back and ends at once.
    QProcess second;
    QProcessEnvironment env = app.process().processEnvironment();
    env.remove(QStringLiteral("TARNFLY_INSPECTOR"));
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(testsupport::builtProgram(QStringLiteral("tarnfly")), {});
    ASSERT_TRUE(second.waitForFinished(30000)) << "the second start did not end";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
    EXPECT_TRUE(waitUntil([&] { return windowVisible(client); })) << app.output().toStdString();

    // Closed again: still in the tray, and nothing said a second time.
    ASSERT_TRUE(client.request({{"cmd", "close"}}).value("ok").toBool());
    ASSERT_TRUE(waitUntil([&] { return !windowVisible(client); }));
    ASSERT_TRUE(session.clickMenu(QString::fromUtf8(row.open)));
    EXPECT_TRUE(waitUntil([&] { return windowVisible(client); }));
    EXPECT_EQ(countSummary(session, "Tarnfly Speed"), 1) << notes(session);

    // Disconnect from the menu.
    ASSERT_TRUE(session.clickMenu(QString::fromUtf8(row.disconnect)));
    ASSERT_TRUE(waitUntil([&] { return session.toolTip().contains(QString::fromUtf8(row.closed)); }, 30000))
        << session.toolTip().toStdString();
    EXPECT_TRUE(waitUntil([&] { return countSummary(session, QString::fromUtf8(row.disconnected)) == 1; })) << notes(session);
    EXPECT_EQ(client.get("linkButton", "symbol").value("value").toString(), "play");

    // Quit from the menu ends the app.
    ASSERT_TRUE(session.clickMenu(QString::fromUtf8(row.quit)));
    EXPECT_TRUE(app.waitForExit(30000));
    EXPECT_EQ(app.process().exitCode(), 0) << app.output().toStdString();
    stopTunnel(app);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, DesktopTray,
    testing::Values(LanguageRow{"en_US.UTF-8", "en", "closed", "opened", "Connect", "Disconnect", "Open Tarnfly Speed",
                                "Quit", "Node: ", "Connected", "Disconnected",
                                "Tarnfly Speed keeps running in the tray while connected"},
                    LanguageRow{"zh_CN.UTF-8", "zh", "已经关闭", "已打开", "连接", "断开连接", "打开塔恩飞加速", "退出",
                                "节点: ", "已连接", "已断开连接", "连接期间，塔恩飞加速会在系统托盘中继续运行"}),
    [](const auto &info) { return std::string(info.param.suffix); });

namespace {

struct PlainRow {
    const char *name;
    bool notifications;
};

class NoTray : public testing::TestWithParam<PlainRow> {};

} // namespace

// A desktop without a tray (GNOME without an extension): closing the window while
// connected ends the app as it always did; with or without a notification service.
TEST_P(NoTray, ClosingTheWindowEndsTheApp)
{
    Session session({false, GetParam().notifications});
    ASSERT_TRUE(session.error().isEmpty()) << session.error().toStdString();
    Stage stage(session, "en_US.UTF-8", GetParam().notifications ? "127.0.17" : "127.0.18");
    ASSERT_TRUE(stage.provider->ready()) << stage.provider->output().toStdString();
    InspectedApp app({stage.provider->baseUrl(), stage.provider->caFile(), {}, true, stage.env});
    InspectorClient client;
    ASSERT_TRUE(client.connectTo(app.socketPath())) << app.output().toStdString();
    ASSERT_TRUE(client.waitFor({{"name", "mustReadAgree"}}).value("ok").toBool()) << app.output().toStdString();
    ASSERT_TRUE(client.click({{"name", "mustReadAgree"}}).value("ok").toBool());
    ASSERT_TRUE(client.waitFor({{"name", "linkButtonTap"}}).value("ok").toBool()) << app.output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return client.get("nodeButtonTitle", "text").value("value").toString() == "Hong Kong"; }, 30000));
    ASSERT_TRUE(client.click({{"name", "linkButtonTap"}}).value("ok").toBool());
    ASSERT_TRUE(waitUntil([&] { return client.get("linkButton", "symbol").value("value").toString() == "pause"; }, 30000))
        << app.output().toStdString();
    if (GetParam().notifications) {
        EXPECT_TRUE(waitUntil([&] { return countSummary(session, "Connected", "Hong Kong") == 1; })) << notes(session);
    }

    ASSERT_TRUE(client.request({{"cmd", "close"}}).value("ok").toBool());
    EXPECT_TRUE(app.waitForExit(30000)) << "the window closed but the app stayed without a tray";
    EXPECT_EQ(countSummary(session, "Tarnfly Speed"), 0) << notes(session);
    stopTunnel(app);
}

INSTANTIATE_TEST_SUITE_P(Desktops, NoTray,
                         testing::Values(PlainRow{"notifications", true}, PlainRow{"silent", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Start on login and connect on start, switched on the settings page as a user does: the
// autostart entry appears (starting this very program) and goes with the switch; the next
// start connects by itself to the node of the last run. Both are off at first.
TEST(DesktopSettings, StartOnLoginWritesTheEntryAndConnectOnStartConnects)
{
    Session session({false, true});
    ASSERT_TRUE(session.error().isEmpty()) << session.error().toStdString();
    Stage stage(session, "en_US.UTF-8", "127.0.19");
    ASSERT_TRUE(stage.provider->ready()) << stage.provider->output().toStdString();
    auto app = std::make_unique<InspectedApp>(
        InspectedApp::Options{stage.provider->baseUrl(), stage.provider->caFile(), {}, true, stage.env});
    const QProcessEnvironment env = app->process().processEnvironment();
    const QString entry = QDir(env.value("XDG_CONFIG_HOME")).filePath("autostart/tarnfly-speed.desktop");
    {
        InspectorClient client;
        ASSERT_TRUE(client.connectTo(app->socketPath())) << app->output().toStdString();
        ASSERT_TRUE(client.waitFor({{"name", "mustReadAgree"}}).value("ok").toBool()) << app->output().toStdString();
        ASSERT_TRUE(client.click({{"name", "mustReadAgree"}}).value("ok").toBool());
        ASSERT_TRUE(client.waitFor({{"name", "linkButtonTap"}}).value("ok").toBool());
        ASSERT_TRUE(waitUntil([&] { return client.get("nodeButtonTitle", "text").value("value").toString() == "Hong Kong"; }, 30000));
        EXPECT_EQ(client.get("linkButton", "symbol").value("value").toString(), "play") << "connect on start is off at first";
        ASSERT_TRUE(client.click({{"name", "navSetting"}}).value("ok").toBool());
        ASSERT_TRUE(client.waitFor({{"name", "startOnLoginSwitch"}}).value("ok").toBool());
        EXPECT_FALSE(client.get("startOnLoginSwitch", "checked").value("value").toBool());
        EXPECT_FALSE(client.get("connectOnStartSwitch", "checked").value("value").toBool());
        EXPECT_FALSE(QFile::exists(entry));

        ASSERT_TRUE(client.click({{"name", "startOnLoginSwitch"}}).value("ok").toBool());
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(entry); })) << app->output().toStdString();
        QFile f(entry);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        EXPECT_TRUE(text.startsWith("[Desktop Entry]\n")) << text.toStdString();
        EXPECT_TRUE(text.contains("\nType=Application\n")) << text.toStdString();
        EXPECT_TRUE(text.contains("\nExec=\"" + testsupport::builtProgram("tarnfly") + "\"\n")) << text.toStdString();
        ASSERT_TRUE(client.click({{"name", "connectOnStartSwitch"}}).value("ok").toBool());
        EXPECT_TRUE(waitUntil([&] { return client.get("connectOnStartSwitch", "checked").value("value").toBool(); }));
        ASSERT_TRUE(client.quit().value("ok").toBool());
        ASSERT_TRUE(app->waitForExit(30000));
    }

    // The next start (same profile) connects without a touch.
    QProcess next;
    next.setProcessEnvironment(env);
    next.setProcessChannelMode(QProcess::MergedChannels);
    next.start(testsupport::builtProgram("tarnfly"), {});
    InspectorClient client;
    ASSERT_TRUE(client.connectTo(app->socketPath())) << next.readAll().toStdString();
    ASSERT_TRUE(waitUntil([&] { return client.get("linkButton", "symbol").value("value").toString() == "pause"; }, 30000))
        << next.readAll().toStdString();
    EXPECT_TRUE(waitUntil([&] { return countSummary(session, "Connected", "Hong Kong") == 1; })) << notes(session);

    // Switched off, the entry goes.
    ASSERT_TRUE(client.click({{"name", "navSetting"}}).value("ok").toBool());
    ASSERT_TRUE(client.waitFor({{"name", "startOnLoginSwitch"}}).value("ok").toBool());
    EXPECT_TRUE(client.get("startOnLoginSwitch", "checked").value("value").toBool());
    ASSERT_TRUE(client.click({{"name", "startOnLoginSwitch"}}).value("ok").toBool());
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(entry); }));
    ASSERT_TRUE(client.click({{"name", "navLink"}}).value("ok").toBool());
    ASSERT_TRUE(client.waitFor({{"name", "linkButtonTap"}}).value("ok").toBool());
    ASSERT_TRUE(client.click({{"name", "linkButtonTap"}}).value("ok").toBool());
    EXPECT_TRUE(waitUntil([&] { return client.get("linkButton", "symbol").value("value").toString() == "play"; }, 30000));
    ASSERT_TRUE(client.quit().value("ok").toBool());
    EXPECT_TRUE(next.waitForFinished(30000));
    stopTunnel(*app);
}
