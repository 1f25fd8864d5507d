// CPU of the app's window on the link page, offscreen: the app (bin/tarnfly) runs as its
// own process with the real host and tarnfly-tunnel, connected through the stand-in's
// plain Shadowsocks node served by ss-server. The tunnel sends its statistics once a
// second; the page redraws the traffic panel for each and ticks its clock. The same
// page while closed is the peer: what the window costs doing nothing.
//
//   bench_link_page [seconds]      (default 20 per phase)
#include "InspectorClient.h"
#include "ProviderProcess.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <cstdio>
#include <unistd.h>

namespace {

quint16 freePort(bool udp)
{
    if (udp) {
        QUdpSocket s;
        return s.bind(QHostAddress::LocalHost, 0) ? s.localPort() : 0;
    }
    QTcpServer s;
    return s.listen(QHostAddress::LocalHost, 0) ? s.serverPort() : 0;
}

// User plus system CPU time of a process, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // Fields after the command name, which sits in parentheses and may hold spaces.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line: 11 and 12 after the name.
    if (fields.size() < 13)
        return -1;
    return (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// Percent of one core the process used over `seconds` of wall time, this process's
// event loop running meanwhile.
double cpuPercent(qint64 pid, int seconds)
{
    const double before = cpuSeconds(pid);
    QElapsedTimer wall;
    wall.start();
    testsupport::waitUntil([&] { return wall.elapsed() >= seconds * 1000; }, seconds * 1000 + 5000);
    const double after = cpuSeconds(pid);
    return before < 0 || after < 0 ? -1 : 100.0 * (after - before) / (double(wall.nsecsElapsed()) / 1e9);
}

bool ok(const QJsonObject &answer) { return answer.value(QStringLiteral("ok")).toBool(); }

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    const int seconds = argc > 1 ? std::max(2, atoi(argv[1])) : 20;
    if (qEnvironmentVariableIsEmpty("TARNFLY_BUILD_DIR"))
        qputenv("TARNFLY_BUILD_DIR", QDir(QCoreApplication::applicationDirPath()).filePath("..").toUtf8());

    QTemporaryDir fixtures;
    {
        QFile version(fixtures.filePath("version.json"));
        QFile nodes(fixtures.filePath("nodes.json"));
        if (!version.open(QIODevice::WriteOnly) || !nodes.open(QIODevice::WriteOnly))
            return 1;
        version.write(R"({"version_name":"1.0.0","version_code":"1","update_type":0,"message":"","url":"/download/"})");
        nodes.write(R"({"nodes":[{"node_id":"102","node_name":"Hong Kong","icon":"hk","node_type":1,"host":2,
            "port":8382,"password":"hk-pass","method":"chacha20","protocol":"origin","obfs":"plain","echo":"normal",
            "default":true}]})");
    }
    const quint16 echoPort = freePort(true), statPort = freePort(true), socksPort = freePort(false);
    testsupport::ProviderProcess provider({"--fixtures", fixtures.path(), "--option", "ss-nodes=on", "--option",
                                           "node-block=127.0.16", "--option", QStringLiteral("echo-port=%1").arg(echoPort)});
    if (!provider.ready() || !provider.output().contains("provider: ss-server")) {
        std::fprintf(stderr, "the stand-in with ss-server did not start: %s\n", qPrintable(provider.output()));
        return 1;
    }
    QProcessEnvironment env;
    env.insert("TARNFLY_ECHO_PORT", QString::number(echoPort));
    env.insert("TARNFLY_STAT_PORT", QString::number(statPort));
    env.insert("TARNFLY_SOCKS_PORT", QString::number(socksPort));
    testsupport::InspectedApp app({provider.baseUrl(), provider.caFile(), {}, true, env});
    testsupport::InspectorClient client;
    if (!client.connectTo(app.socketPath()) || !ok(client.waitFor({{"name", "mustReadAgree"}}))
        || !ok(client.click({{"name", "mustReadAgree"}})) || !ok(client.waitFor({{"text", "Hong Kong"}}))) {
        std::fprintf(stderr, "the app did not reach the link page: %s\n", qPrintable(app.output()));
        return 1;
    }
    const qint64 pid = app.process().processId();

    const double closed = cpuPercent(pid, seconds);

    if (!ok(client.click({{"name", "linkButtonTap"}})) || !ok(client.waitFor({{"name", "trafficStatChart"}}, 30000))) {
        std::fprintf(stderr, "no traffic panel: %s\n", qPrintable(app.output()));
        return 1;
    }
    // Past the panel's fade and the first samples.
    testsupport::waitUntil([&] {
        return client.get("trafficElapsed", "text").value("value").toString() >= QStringLiteral("00:00:02");
    }, 20000);
    const QString startText = client.get("trafficElapsed", "text").value("value").toString();
    const double opened = cpuPercent(pid, seconds);
    const QString endText = client.get("trafficElapsed", "text").value("value").toString();

    std::printf("link page, offscreen, %d s per phase (%% of one core, user+system, app process only)\n", seconds);
    std::printf("  opened, statistics once a second (panel %s -> %s): %.2f %%\n", qPrintable(startText),
                qPrintable(endText), opened);
    std::printf("  peer: the same page closed, nothing arriving:          %.2f %%\n", closed);
    client.click({{"name", "linkButtonTap"}});
    testsupport::waitUntil([&] { return !ok(client.get("trafficStatChart", "visible")); }, 10000);
    client.quit();
    app.waitForExit();
    return opened < 0 || closed < 0 ? 1 : 0;
}
