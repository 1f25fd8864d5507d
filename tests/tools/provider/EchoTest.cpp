// The stand-in's UDP echo on every node address (port 5252 unless told otherwise), one
// behaviour per node, seen by a raw socket and by the app's latency probe.
#include "ProviderProcess.h"
#include "TestSupport.h"

#include "api/vpn/UdpPing.h"

#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <memory>

using testsupport::ProviderProcess;

namespace {

// This test's block is 127.0.4.x; one node per behaviour.
constexpr const char *kNodes = R"({"nodes":[
  {"node_id":"1","node_name":"plain","host":1,"echo":"normal"},
  {"node_id":"2","node_name":"late","host":2,"echo":"delay:80"},
  {"node_id":"3","node_name":"mute","host":3,"echo":"silent"},
  {"node_id":"4","node_name":"noise","host":4,"echo":"garbage"},
  {"node_id":"5","node_name":"half","host":5,"echo":"short"},
  {"node_id":"6","node_name":"pieces","host":6,"echo":"split"},
  {"node_id":"7","node_name":"flagged","host":7,"echo":"normal"}]})";

struct EchoCase {
    const char *name;
    int host;
    QList<int> sizes; // the datagrams that come back, by size; empty: none
    const char *back;  // the bytes that come back, joined, for the sent "1765900000123"
    bool probeAnswers; // whether UdpPing gets a latency (>= 0) from this node
};

void PrintTo(const EchoCase &c, std::ostream *os) { *os << c.name; }

} // namespace

class ProviderEcho : public ::testing::TestWithParam<EchoCase> {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QFile f(dir_->filePath(QStringLiteral("nodes.json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kNodes);
        f.close();
        // Port 5252 of this block may be taken by another run of this suite on the same
        // machine, so the echo goes to a port the system hands out (the probe, like the
        // stand-in, takes the port as a parameter).
        QUdpSocket probe;
        if (probe.bind(QHostAddress(QStringLiteral("127.0.4.1")), 0))
            port_ = probe.localPort();
        probe.close();
        // Node 7 is normal in the fixture and made silent from the command line.
        provider_ = std::make_unique<ProviderProcess>(QStringList{
            QStringLiteral("--fixtures"), dir_->path(), QStringLiteral("--option"), QStringLiteral("node-block=127.0.4"),
            QStringLiteral("--option"), QStringLiteral("echo.7=silent"), QStringLiteral("--option"),
            QStringLiteral("echo-port=%1").arg(port_)});
    }
    static void TearDownTestSuite()
    {
        provider_.reset();
        dir_.reset();
    }

    static std::unique_ptr<QTemporaryDir> dir_;
    static std::unique_ptr<ProviderProcess> provider_;
    static quint16 port_;
};

quint16 ProviderEcho::port_ = 0;

std::unique_ptr<QTemporaryDir> ProviderEcho::dir_;
std::unique_ptr<ProviderProcess> ProviderEcho::provider_;

TEST_P(ProviderEcho, AnswersAsConfigured)
{
    ASSERT_TRUE(provider_->ready());
    const QString host = QStringLiteral("127.0.4.%1").arg(GetParam().host);
    // The stand-in names each echo it started on its error output, which may reach us
    // a little after its "listening" line.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return provider_->output().contains(QStringLiteral("echo ") + host + QStringLiteral(":%1").arg(port_)); }))
        << provider_->output().toStdString();

    QUdpSocket socket;
    ASSERT_TRUE(socket.bind(QHostAddress::LocalHost, 0));
    const QByteArray sent = "1765900000123";
    ASSERT_EQ(socket.writeDatagram(sent, QHostAddress(host), port_), sent.size());

    QList<QByteArray> received;
    const qsizetype expected = GetParam().sizes.size();
    // Wait for as many datagrams as this behaviour sends; for a silent node, a fifth of
    // what the probe waits: the stand-in answers on loopback within milliseconds.
    testsupport::waitUntil(
        [&] {
            while (socket.hasPendingDatagrams())
                received << socket.receiveDatagram().data();
            return expected > 0 && received.size() >= expected;
        },
        expected > 0 ? 10000 : UdpPing::kEchoWaitMs / 5);
    QList<int> sizes;
    for (const QByteArray &d : received)
        sizes << int(d.size());
    EXPECT_EQ(sizes, GetParam().sizes);
    EXPECT_EQ(received.join(), QByteArray(GetParam().back));
}

TEST_P(ProviderEcho, LatencyProbeSeesTheBehaviour)
{
    ASSERT_TRUE(provider_->ready());
    UdpPing probe({}, port_); // the real clock, a cache of its own
    // Silent and broken nodes would otherwise cost two full waits each; the delayed node
    // answers after 80 ms, well inside this.
    probe.setEchoWait(std::chrono::milliseconds(UdpPing::kEchoWaitMs / 3));
    const QString host = QStringLiteral("127.0.4.%1").arg(GetParam().host);
    const int latency = testsupport::run(probe.ping(host));
    if (GetParam().probeAnswers) {
        EXPECT_GE(latency, 0);
    } else {
        EXPECT_EQ(latency, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Behaviours, ProviderEcho,
    ::testing::Values(EchoCase{"normal", 1, {13}, "1765900000123", true},
                      EchoCase{"delay", 2, {13}, "1765900000123", true},
                      EchoCase{"silent", 3, {}, "", false},
                      EchoCase{"garbage", 4, {13}, "xxxxxxxxxxxxx", false},
                      EchoCase{"short", 5, {6}, "176590", false},
                      EchoCase{"split", 6, {6, 7}, "1765900000123", true},
                      EchoCase{"silenced_by_flag", 7, {}, "", false}),
    [](const auto &info) { return std::string(info.param.name); });
