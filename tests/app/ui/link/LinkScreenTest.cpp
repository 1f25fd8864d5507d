// The link page of the real app, run as its own process with the real host, the real
// tarnfly-tunnel and the provider stand-in whose plain Shadowsocks node is served by
// ss-server, driven through the testing inspector as a user would: asking for a node,
// the guest's refused global mode, then connect, the traffic panel fed by the tunnel's
// own datagrams, and disconnect.

#include "InspectorClient.h"
#include "ProviderProcess.h"
#include "TestSupport.h"

#include <tarnfly/LinkState.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>

using testsupport::InspectedApp;
using testsupport::InspectorClient;
using testsupport::ProviderProcess;

namespace {

std::string dump(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

QJsonValue valueOf(InspectorClient &client, const QString &name, const QString &property)
{
    return client.get(name, property).value(QStringLiteral("value"));
}

QString textOf(InspectorClient &client, const QString &name) { return valueOf(client, name, "text").toString(); }

bool onScreen(InspectorClient &client, const QString &name)
{
    for (const QJsonValue &v : client.items())
        if (v.toObject().value("name").toString() == name)
            return true;
    return false;
}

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

// Two nodes: Tokyo (ShadowsocksR) and Hong Kong, plain Shadowsocks that ss-server serves,
// marked as the service's default node.
const char *const kNodes = R"({"nodes":[
 {"node_id":"101","node_name":"Tokyo 1","icon":"jp","node_type":4,"host":1,"port":8381,"password":"tokyo-1-pass",
  "method":"aes-256-cfb","protocol":"auth_aes128_md5","obfs":"tls1.2_ticket_auth","echo":"delay:20"},
 {"node_id":"102","node_name":"Hong Kong","icon":"hk","node_type":1,"host":2,"port":8382,"password":"hk-pass",
  "method":"chacha20","protocol":"origin","obfs":"plain","echo":"normal","default":true}]})";

struct LanguageRow {
    const char *lang, *suffix;
    const char *serverEmpty, *chooseNode, *loginFirst, *receivedLabel;
};
void PrintTo(const LanguageRow &r, std::ostream *os) { *os << r.suffix; }

class LinkScreen : public testing::TestWithParam<LanguageRow> {};

TEST_P(LinkScreen, AskForNodeGuestModeConnectAndDisconnect)
{
    const LanguageRow &row = GetParam();
    QTemporaryDir fixtures;
    {
        QFile version(fixtures.filePath("version.json"));
        ASSERT_TRUE(version.open(QIODevice::WriteOnly));
        version.write(R"({"version_name":"1.0.0","version_code":"1","update_type":0,"message":"","url":"/download/"})");
        QFile nodes(fixtures.filePath("nodes.json"));
        ASSERT_TRUE(nodes.open(QIODevice::WriteOnly));
        nodes.write(kNodes);
    }
    const quint16 echoPort = freeUdpPort(), statPort = freeUdpPort(), socksPort = freeTcpPort();
    ASSERT_TRUE(echoPort && statPort && socksPort);
    // A block of its own, so these nodes never meet another test's.
    ProviderProcess provider({"--fixtures", fixtures.path(), "--option", "ss-nodes=on", "--option",
                              "node-block=127.0.14", "--option", QStringLiteral("echo-port=%1").arg(echoPort)});
    ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
    ASSERT_TRUE(provider.output().contains("provider: ss-server"))
        << "ss-server (Debian package shadowsocks-libev) is not installed; scripts/install-deps.sh installs it: "
        << provider.output().toStdString();
    // The service has no default node for this start: no node is chosen.
    ASSERT_TRUE(provider.setFault("nodelist", "refuse", {{"times", "1"}}));

    QProcessEnvironment env;
    env.insert("LANG", QString::fromLatin1(row.lang));
    env.insert("LC_ALL", QString::fromLatin1(row.lang));
    env.insert("TARNFLY_ECHO_PORT", QString::number(echoPort));
    env.insert("TARNFLY_STAT_PORT", QString::number(statPort));
    env.insert("TARNFLY_SOCKS_PORT", QString::number(socksPort));
    InspectedApp app({provider.baseUrl(), provider.caFile(), {}, true, env});
    InspectorClient client;
    ASSERT_TRUE(client.connectTo(app.socketPath())) << app.output().toStdString();
    ASSERT_TRUE(client.waitFor({{"name", "mustReadAgree"}}).value("ok").toBool()) << app.output().toStdString();
    ASSERT_TRUE(client.click({{"name", "mustReadAgree"}}).value("ok").toBool());
    ASSERT_TRUE(client.waitFor({{"name", "linkButtonTap"}}).value("ok").toBool()) << app.output().toStdString();
    ASSERT_TRUE(testsupport::waitUntil([&] { return provider.requests("nodelist").size() == 1; }));
    EXPECT_EQ(textOf(client, "nodeButtonTitle"), QString::fromUtf8(row.serverEmpty));
    EXPECT_EQ(valueOf(client, "linkButton", "symbol").toString(), "play");
    const auto shot = [&](const char *name) {
        const QString dir = QDir(testsupport::buildDir()).filePath("screenshots/link");
        QDir().mkpath(dir);
        const QString path = QDir(dir).filePath(QStringLiteral("%1-%2.png").arg(QLatin1String(name), QLatin1String(row.suffix)));
        EXPECT_TRUE(client.screenshot(path).value("ok").toBool()) << path.toStdString();
    };
    shot("page");

    // Connect with no node chosen: a notification, the list opens and loads, the link
    // stays closed.
    ASSERT_TRUE(client.click({{"name", "linkButtonTap"}}).value("ok").toBool());
    EXPECT_EQ(valueOf(client, "linkButton", "status").toInt(), int(tarnfly::Link::State::Closed)) << "the tunnel is not touched";
    EXPECT_TRUE(testsupport::waitUntil([&] { return textOf(client, "notificationText") == QString::fromUtf8(row.chooseNode); }))
        << textOf(client, "notificationText").toStdString();
    EXPECT_TRUE(client.waitFor({{"name", "nodeListPage"}}).value("ok").toBool());
    EXPECT_TRUE(testsupport::waitUntil([&] { return provider.requests("nodelist").size() == 2; }));
    EXPECT_TRUE(provider.requests("accelerate").isEmpty());
    shot("choose-node");
    // The node button closes the list again, at once.
    ASSERT_TRUE(client.click({{"name", "nodeButton"}}).value("ok").toBool());
    EXPECT_FALSE(onScreen(client, "nodeListPage"));

    // A guest cannot pick global mode: a notification, and smart mode stays.
    ASSERT_TRUE(client.click({{"name", "globalModeButton"}}).value("ok").toBool());
    EXPECT_TRUE(testsupport::waitUntil([&] { return textOf(client, "notificationText") == QString::fromUtf8(row.loginFirst); }))
        << textOf(client, "notificationText").toStdString();
    EXPECT_FALSE(valueOf(client, "globalModeButtonMark", "checkedMark").toBool());
    EXPECT_TRUE(valueOf(client, "smartModeButtonMark", "checkedMark").toBool());

    // The node button opens the list again without asking anew; a row chosen there closes
    // the list and shows in the bottom bar.
    ASSERT_TRUE(client.click({{"name", "nodeButton"}}).value("ok").toBool());
    ASSERT_TRUE(client.waitFor({{"name", "nodeRow_1"}}).value("ok").toBool()) << app.output().toStdString();
    ASSERT_TRUE(client.click({{"name", "nodeRow_1"}}).value("ok").toBool());
    EXPECT_TRUE(testsupport::waitUntil([&] { return !onScreen(client, "nodeListPage"); }));
    EXPECT_EQ(textOf(client, "nodeButtonTitle"), "Hong Kong");
    EXPECT_EQ(provider.requests("nodelist").size(), 2);

    // Back on the page, it reads the default node again: the one just chosen, stored on
    // this machine, so the service is not asked.
    ASSERT_TRUE(client.click({{"name", "navAbout"}}).value("ok").toBool());
    ASSERT_TRUE(client.waitFor({{"name", "aboutPage"}}).value("ok").toBool());
    ASSERT_TRUE(client.click({{"name", "navLink"}}).value("ok").toBool());
    ASSERT_TRUE(client.waitFor({{"text", "Hong Kong"}}).value("ok").toBool()) << app.output().toStdString();
    EXPECT_EQ(provider.requests("nodelist").size(), 2);
    EXPECT_TRUE(valueOf(client, "nodeButtonPicture", "source").toString().endsWith("/hk.svg"));
    shot("node-chosen");

    // Connect: the real tunnel starts and its datagrams reach the panel.
    ASSERT_TRUE(client.click({{"name", "linkButtonTap"}}).value("ok").toBool());
    const QJsonObject panel = client.waitFor({{"name", "trafficStatChart"}}, 30000);
    ASSERT_TRUE(panel.value("ok").toBool()) << dump(panel) << app.output().toStdString()
                                            << provider.output().toStdString();
    EXPECT_EQ(provider.requests("accelerate").size(), 1);
    EXPECT_EQ(valueOf(client, "linkButton", "symbol").toString(), "pause");
    EXPECT_EQ(textOf(client, "trafficRemoteServer"), "Hong KongS");
    EXPECT_EQ(textOf(client, "trafficReceivedLabel"), QString::fromUtf8(row.receivedLabel));
    EXPECT_FALSE(textOf(client, "trafficLocalIp").isEmpty()) << "the adapter the tunnel binds to";
    // Only a sample moves the time off zero: the tunnel's start time has arrived.
    ASSERT_TRUE(testsupport::waitUntil([&] { return textOf(client, "trafficElapsed") != "00:00:00"; }, 20000))
        << app.output().toStdString();
    // Bytes through the tunnel's SOCKS port show up in its next datagram's totals.
    QTcpServer source;
    ASSERT_TRUE(source.listen(QHostAddress::LocalHost, 0));
    // Answers 6000 bytes once the 3000 it waits for have come.
    qint64 heard = 0;
    QObject::connect(&source, &QTcpServer::newConnection, &source, [&] {
        while (QTcpSocket *peer = source.nextPendingConnection())
            QObject::connect(peer, &QTcpSocket::readyRead, peer, [&heard, peer] {
                heard += peer->readAll().size();
                if (heard == 3000)
                    peer->write(QByteArray(6000, 'x'));
            });
    });
    QTcpSocket viaTunnel;
    viaTunnel.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), socksPort));
    QByteArray got;
    QObject::connect(&viaTunnel, &QTcpSocket::readyRead, &viaTunnel, [&] { got += viaTunnel.readAll(); });
    QObject::connect(&viaTunnel, &QTcpSocket::connected, &viaTunnel, [&] { viaTunnel.write(QByteArray(3000, 'y')); });
    viaTunnel.connectToHost(QHostAddress::LocalHost, source.serverPort());
    ASSERT_TRUE(testsupport::waitUntil([&] { return got.size() == 6000; }, 20000)) << viaTunnel.errorString().toStdString();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return textOf(client, "trafficReceived") == "5.9 KB" && textOf(client, "trafficSent") == "2.9 KB"; }, 20000))
        << textOf(client, "trafficReceived").toStdString() << " " << textOf(client, "trafficSent").toStdString();
    EXPECT_TRUE(valueOf(client, "linkBottomBar", "visible").isBool());
    EXPECT_FALSE(valueOf(client, "linkBottomBar", "visible").toBool()) << "the panel covers the bar";
    shot("connected");

    // Disconnect: the panel goes and the bottom bar is back.
    ASSERT_TRUE(client.click({{"name", "linkButtonTap"}}).value("ok").toBool());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !onScreen(client, "trafficStatChart"); }, 20000))
        << app.output().toStdString();
    EXPECT_TRUE(client.waitFor({{"name", "nodeButton"}}).value("ok").toBool());
    EXPECT_TRUE(testsupport::waitUntil([&] { return valueOf(client, "linkButton", "symbol").toString() == "play"; }));
    shot("disconnected");
    EXPECT_TRUE(client.quit().value("ok").toBool());
    EXPECT_TRUE(app.waitForExit()) << app.output().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Languages, LinkScreen,
                         testing::Values(LanguageRow{"en_US.UTF-8", "en", "Server Empty", "Please choice node",
                                                     "Please login to use it", "Received:"},
                                         LanguageRow{"zh_CN.UTF-8", "zh", "没有选择服务器", "请选择加速服务器",
                                                     "请登录后使用此功能", "已接收:"}));

// A connect the tunnel refuses ends with the reason on screen, in the user's language:
// the node's protocol it does not speak (Tokyo, given one), the local proxy port another
// program holds (Hong Kong, with the port taken), a node nothing answers for (Gone), or
// "Whole machine" chosen where the routing helper cannot be reached (no system bus at the
// address the tunnel is given). The link is closed again, and a later connect may be tried.
struct RefusalRow {
    const char *lang, *name;
    const char *node;   // the service's default node
    bool holdSocksPort; // another program listens on the tunnel's SOCKS port
    const char *said;   // the notification's text
    bool wholeMachine = false; // the settings say "Whole machine"
};
void PrintTo(const RefusalRow &r, std::ostream *os) { *os << r.name; }

class RefusedConnect : public testing::TestWithParam<RefusalRow> {};

TEST_P(RefusedConnect, SaysWhyOnScreen)
{
    const RefusalRow &row = GetParam();
    QTemporaryDir fixtures;
    {
        QFile version(fixtures.filePath("version.json"));
        ASSERT_TRUE(version.open(QIODevice::WriteOnly));
        version.write(R"({"version_name":"1.0.0","version_code":"1","update_type":0,"message":"","url":"/download/"})");
        QFile nodes(fixtures.filePath("nodes.json"));
        ASSERT_TRUE(nodes.open(QIODevice::WriteOnly));
        QByteArray list = kNodes;
        if (QByteArray(row.node) == "101")
            list.replace(R"("echo":"delay:20"})", R"("echo":"delay:20","default":true})")
                .replace(R"(,"default":true}]})", "}]}")
                .replace("auth_aes128_md5", "auth_akarin_rand"); // a ShadowsocksR protocol the tunnel does not speak
        // A node the tunnel takes but nothing answers for: no server behind its name and port.
        if (QByteArray(row.node) == "103")
            list.replace(R"(,"default":true}]})",
                         QStringLiteral(R"(}, {"node_id":"103","node_name":"Gone","icon":"us","node_type":1,)"
                                        R"("hostname":"localhost","port":%1,"password":"gone-pass","method":"chacha20",)"
                                        R"("protocol":"origin","obfs":"plain","echo":"normal","default":true}]})")
                             .arg(freeTcpPort())
                             .toUtf8());
        nodes.write(list);
    }
    QTcpServer holder; // the other program
    quint16 socksPort = 0;
    if (row.holdSocksPort) {
        ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
        socksPort = holder.serverPort();
    } else {
        socksPort = freeTcpPort();
    }
    const quint16 echoPort = freeUdpPort(), statPort = freeUdpPort();
    ASSERT_TRUE(echoPort && statPort && socksPort);
    ProviderProcess provider({"--fixtures", fixtures.path(), "--option", "ss-nodes=on", "--option",
                              "node-block=127.0.14", "--option", QStringLiteral("echo-port=%1").arg(echoPort)});
    ASSERT_TRUE(provider.ready()) << provider.output().toStdString();

    QProcessEnvironment env;
    if (row.wholeMachine) {
        // The app's settings folder is one of the test's, holding the choice already.
        const QString config = fixtures.filePath("config");
        QSettings preferences(QDir(config).filePath("Tarnfly/Tarnfly Speed/preferences.ini"), QSettings::IniFormat);
        preferences.setValue("linkReach", "whole_machine");
        preferences.sync();
        env.insert("XDG_CONFIG_HOME", config);
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + fixtures.filePath("no-bus"));
    }
    env.insert("LANG", QString::fromLatin1(row.lang));
    env.insert("LC_ALL", QString::fromLatin1(row.lang));
    env.insert("TARNFLY_ECHO_PORT", QString::number(echoPort));
    env.insert("TARNFLY_STAT_PORT", QString::number(statPort));
    env.insert("TARNFLY_SOCKS_PORT", QString::number(socksPort));
    InspectedApp app({provider.baseUrl(), provider.caFile(), {}, true, env});
    InspectorClient client;
    ASSERT_TRUE(client.connectTo(app.socketPath())) << app.output().toStdString();
    ASSERT_TRUE(client.waitFor({{"name", "mustReadAgree"}}).value("ok").toBool()) << app.output().toStdString();
    ASSERT_TRUE(client.click({{"name", "mustReadAgree"}}).value("ok").toBool());
    ASSERT_TRUE(client.waitFor({{"name", "linkButtonTap"}}).value("ok").toBool()) << app.output().toStdString();
    const QString nodeName = QByteArray(row.node) == "101"   ? QStringLiteral("Tokyo 1")
                             : QByteArray(row.node) == "103" ? QStringLiteral("Gone")
                                                             : QStringLiteral("Hong Kong");
    ASSERT_TRUE(testsupport::waitUntil([&] { return textOf(client, "nodeButtonTitle") == nodeName; }, 15000))
        << textOf(client, "nodeButtonTitle").toStdString();

    ASSERT_TRUE(client.click({{"name", "linkButtonTap"}}).value("ok").toBool());
    const QString said = QString::fromUtf8(row.said);
    ASSERT_TRUE(testsupport::waitUntil([&] { return textOf(client, "notificationText") == said; }, 30000))
        << textOf(client, "notificationText").toStdString() << app.output().toStdString();
    EXPECT_TRUE(testsupport::waitUntil([&] { return valueOf(client, "linkButton", "status").toInt() == int(tarnfly::Link::State::Closed); }));
    EXPECT_EQ(provider.requests("accelerate").size(), 1);
    const QString dir = QDir(testsupport::buildDir()).filePath("screenshots/link");
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(QStringLiteral("refused-%1.png").arg(QLatin1String(row.name)));
    EXPECT_TRUE(client.screenshot(path).value("ok").toBool()) << path.toStdString();
    EXPECT_TRUE(client.quit().value("ok").toBool());
    EXPECT_TRUE(app.waitForExit()) << app.output().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RefusedConnect,
    testing::Values(
        RefusalRow{"en_US.UTF-8", "protocol-en", "101", false,
                   "Connect failed: this node's protocol or cipher is not supported yet"},
        RefusalRow{"zh_CN.UTF-8", "protocol-zh", "101", false, "连接失败：暂不支持此节点的协议或加密方式"},
        RefusalRow{"en_US.UTF-8", "port-en", "102", true, "Connect failed: another program holds the local proxy port"},
        RefusalRow{"zh_CN.UTF-8", "port-zh", "102", true, "连接失败：本地代理端口已被其他程序占用"},
        RefusalRow{"en_US.UTF-8", "routing-en", "102", false,
                   "Connect failed: the whole machine could not be routed (is tarnfly-netd installed?)", true},
        RefusalRow{"zh_CN.UTF-8", "routing-zh", "102", false, "连接失败：无法设置整机路由（是否已安装 tarnfly-netd？）", true},
        RefusalRow{"en_US.UTF-8", "unreachable-en", "103", false, "Connect failed: the node cannot be reached"},
        RefusalRow{"zh_CN.UTF-8", "unreachable-zh", "103", false, "连接失败：无法连接到该节点"}),
    [](const auto &info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

} // namespace
