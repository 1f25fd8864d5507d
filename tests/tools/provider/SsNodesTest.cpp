// The stand-in's nodes served by Debian's ss-server (--option ss-nodes=on): which nodes get
// one, on which port, and that the servers never outlive the stand-in, even when it is
// killed without a chance to stop them.
#include "ProviderProcess.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testsupport::ProviderProcess;
using testsupport::waitUntil;

namespace {

// This test's own block.
const QString kBlock = QStringLiteral("127.0.12");

QString address(int host) { return kBlock + QLatin1Char('.') + QString::number(host); }

quint16 freeTcpPort(const QString &on)
{
    QTcpServer probe;
    return probe.listen(QHostAddress(on), 0) ? probe.serverPort() : 0;
}

// The port each "provider: ss-server <address>:<port> <method>" line announces, by address
// (or each "provider: ssr-node ..." line).
QMap<QString, quint16> announced(const QString &output, const QString &server = QStringLiteral("ss-server"))
{
    QMap<QString, quint16> ports;
    const QRegularExpression line(QStringLiteral("^provider: %1 ([0-9.]+):([0-9]+) ").arg(server),
                                  QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(output); it.hasNext();) {
        const auto m = it.next();
        ports.insert(m.captured(1), quint16(m.captured(2).toUInt()));
    }
    return ports;
}

QString procText(qint64 pid, const char *file)
{
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
}

// The ss-server processes (or those of another program) whose parent's command line names
// `marker`.
QList<qint64> ssServersOf(const QString &marker, const QString &program = QStringLiteral("/usr/bin/ss-server"))
{
    QList<qint64> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok || !procText(pid, "cmdline").section(QLatin1Char('\0'), 0, 0).endsWith(program))
            continue;
        static const QRegularExpression ppid(QStringLiteral("^PPid:\\s*(\\d+)"), QRegularExpression::MultilineOption);
        const auto m = ppid.match(procText(pid, "status"));
        if (m.hasMatch() && procText(m.captured(1).toLongLong(), "cmdline").contains(marker))
            found << pid;
    }
    return found;
}

// Gone, or a zombie no one has reaped yet: either way it serves nothing.
bool ended(qint64 pid)
{
    static const QRegularExpression state(QStringLiteral("^State:\\s*Z"), QRegularExpression::MultilineOption);
    const QString status = procText(pid, "status");
    return status.isEmpty() || state.match(status).hasMatch();
}

class ProviderSsNodes : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("ss-server")).isEmpty())
            << "ss-server (Debian package shadowsocks-libev) is not installed; scripts/install-deps.sh installs it";
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(taken.listen(QHostAddress(address(2)), 0));
        freePort = freeTcpPort(address(1));
        ASSERT_NE(freePort, 0);
        // 1: its port is free, so it keeps it; 2: its port is held here, so it gets another;
        // 3 and 4: ShadowsocksR protocol or obfs, which ss-server cannot serve; 5: no port at all.
        const QString nodes = QStringLiteral(R"({"nodes":[
          {"node_id":"1","host":1,"port":%1,"password":"p-1","method":"aes-128-ctr","protocol":"origin","obfs":"plain"},
          {"node_id":"2","host":2,"port":%2,"password":"p-2","method":"chacha20-ietf","protocol":"origin","obfs":"plain"},
          {"node_id":"3","host":3,"port":%1,"password":"p-3","method":"aes-256-cfb","protocol":"auth_aes128_md5","obfs":"plain"},
          {"node_id":"4","host":4,"port":%1,"password":"p-4","method":"aes-256-cfb","protocol":"origin","obfs":"http_simple"},
          {"node_id":"5","host":5,"password":"p-5","method":"rc4-md5","protocol":"origin","obfs":"plain"}]})")
                                  .arg(freePort)
                                  .arg(taken.serverPort());
        QFile f(dir.filePath(QStringLiteral("nodes.json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(nodes.toUtf8());
    }

    std::unique_ptr<ProviderProcess> start(const QString &ssNodes)
    {
        QStringList args{"--fixtures", dir.path(), "--option", "node-block=" + kBlock, "--option", "echo=off"};
        if (!ssNodes.isEmpty())
            args << "--option" << "ss-nodes=" + ssNodes;
        return std::make_unique<ProviderProcess>(args);
    }

    QTemporaryDir dir;
    QTcpServer taken;
    quint16 freePort = 0;
};

} // namespace

TEST_F(ProviderSsNodes, OriginPlainNodesAreServedOnTheirPortWhenFreeElseAnother)
{
    auto provider = start(QStringLiteral("on"));
    ASSERT_TRUE(provider->ready()) << provider->output().toStdString();
    const auto ports = announced(provider->output());
    EXPECT_EQ(ports.keys(), (QStringList{address(1), address(2), address(5)})) << provider->output().toStdString();
    EXPECT_EQ(ports.value(address(1)), freePort);
    EXPECT_NE(ports.value(address(2)), 0);
    EXPECT_NE(ports.value(address(2)), taken.serverPort());
    for (auto it = ports.begin(); it != ports.end(); ++it) {
        QTcpSocket s;
        s.connectToHost(QHostAddress(it.key()), it.value());
        EXPECT_TRUE(waitUntil([&] { return s.state() != QAbstractSocket::HostLookupState
                                          && s.state() != QAbstractSocket::ConnectingState; }));
        EXPECT_EQ(s.state(), QAbstractSocket::ConnectedState) << "nothing listens on " << it.key().toStdString();
    }
    EXPECT_FALSE(provider->output().contains(QStringLiteral("p-1"))) << "a node's password in the stand-in's output";
}

TEST_F(ProviderSsNodes, OffOrUnsetStartsNone)
{
    for (const QString &value : {QString(), QStringLiteral("off")}) {
        auto provider = start(value);
        ASSERT_TRUE(provider->ready()) << provider->output().toStdString();
        EXPECT_TRUE(announced(provider->output()).isEmpty()) << value.toStdString();
        EXPECT_TRUE(ssServersOf(provider->dir()).isEmpty()) << value.toStdString();
    }
}

TEST_F(ProviderSsNodes, KilledStandInTakesItsServersAlong)
{
    auto provider = start(QStringLiteral("on"));
    ASSERT_TRUE(provider->ready()) << provider->output().toStdString();
    const QList<qint64> servers = ssServersOf(provider->dir());
    ASSERT_EQ(servers.size(), 3) << provider->output().toStdString();
    provider->stop(); // SIGKILL: no destructor, no exit handler runs
    for (const qint64 pid : servers)
        EXPECT_TRUE(waitUntil([&] { return ended(pid); })) << "ss-server " << pid << " outlived the stand-in";
}

// Nodes with a ShadowsocksR protocol get tarnfly-ssr-node on their address; it answers the
// tunnel's protocol, and it too ends with a killed stand-in.
TEST_F(ProviderSsNodes, ShadowsocksRNodesAreServedByTheSsrNode)
{
    auto provider = start(QStringLiteral("on"));
    ASSERT_TRUE(provider->ready()) << provider->output().toStdString();
    const auto ports = announced(provider->output(), QStringLiteral("ssr-node"));
    ASSERT_TRUE(ports.contains(address(3))) << provider->output().toStdString();
    EXPECT_EQ(ports.value(address(3)), freePort);
    QTcpSocket s;
    s.connectToHost(QHostAddress(address(3)), ports.value(address(3)));
    EXPECT_TRUE(waitUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }));
    EXPECT_FALSE(provider->output().contains(QStringLiteral("p-3"))) << "a node's password in the stand-in's output";
    const QList<qint64> nodes = ssServersOf(provider->dir(), QStringLiteral("/tarnfly-ssr-node"));
    ASSERT_FALSE(nodes.isEmpty());
    provider->stop();
    for (const qint64 pid : nodes)
        EXPECT_TRUE(waitUntil([&] { return ended(pid); })) << "tarnfly-ssr-node " << pid << " outlived the stand-in";
}
