// The node service: "nodelist" (and its "class=index" form for the default node),
// "accelerate" with the node's parameters encrypted the way the service does it
// (AES-256-CBC, PKCS#7, Base64 twice, key and IV texts from the same settings as the
// client), and a UDP echo on port 5252 of every node address.
//
// Nodes come from the "nodes" fixture. Each sits on its own loopback address: the block
// (three octets, option node-block, default 127.0.2) followed by the node's "host".
// Parallel tests pass different blocks so that their echoes do not collide.
//
// Echo behaviour per node ("echo" in the fixture, or --option echo.<node_id>=...):
//   normal      every datagram straight back
//   delay:<ms>  back after that many milliseconds
//   silent      nothing
//   garbage     as many bytes back, but not digits
//   short       only the first half back
//   split       back in two datagrams (the first six bytes, then the rest)
// --option echo=off starts no echo at all; --option echo-port=<n> moves it off 5252.
//
// --option nodes=<n> serves n generated nodes instead of the fixture (for the node list's
// benchmark): ids "g0" ..., VIP and free in turn, pictures in turn (every sixth without
// one), each on its own address from the block on (254 hosts per block, then the next
// block: 127.0.2.1 ... 127.0.2.254, 127.0.3.1, ...), every echo "normal" unless
// --option nodes-echo=<behaviour> says otherwise.
//
// --option ss-nodes=on serves every node on a loopback address: those with protocol
// "origin" and obfs "plain" by Debian's ss-server, the others (ShadowsocksR protocols and
// obfs) by tarnfly-ssr-node, each with the node's cipher and password; the node's port is
// the fixture's when free there, else one the system hands out, and "accelerate" gives
// the port the server really listens on.
#include "Operation.h"
#include "SsNodes.h"

#include "tarnfly/Settings.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QPointer>
#include <QTextStream>
#include <QTimer>
#include <QUdpSocket>

#include <openssl/evp.h>

#include <sys/resource.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace provider {
namespace {

struct Node {
    Json listed;  // what the node list shows
    Json params;  // what "accelerate" encrypts
    QString hostname;
    QString echo;
    bool isDefault = false;
};

constexpr int kMaxGeneratedNodes = 20000;
constexpr int kHostsPerBlock = 254;

// n nodes in the shape of the fixture's, spread over consecutive loopback blocks.
Json generatedNodes(int n, const QString &block, const QString &echo)
{
    static const char *const pictures[] = {"jp", "hk", "sg", "us", "de", nullptr};
    const QStringList octets = block.split(QLatin1Char('.'));
    const int first = octets.value(0).toInt();
    const int startBlock = octets.value(1).toInt() * 256 + octets.value(2).toInt();
    Json list = Json::array();
    for (int i = 0; i < n; ++i) {
        const int blockNo = startBlock + i / kHostsPerBlock;
        const QString host = QStringLiteral("%1.%2.%3.%4")
                                 .arg(first)
                                 .arg(blockNo / 256 % 256)
                                 .arg(blockNo % 256)
                                 .arg(1 + i % kHostsPerBlock);
        // Built through QString: g++ 12 reports a false overlap for "g" + std::string.
        Json node = {{"node_id", QStringLiteral("g%1").arg(i).toStdString()},
                     {"node_name", QStringLiteral("Node %1").arg(i + 1).toStdString()},
                     {"node_type", i % 2 == 0 ? 4 : 1},
                     {"hostname", host.toStdString()},
                     {"port", 8388},
                     {"password", QStringLiteral("pass-%1").arg(i).toStdString()},
                     {"echo", echo.toStdString()}};
        if (const char *picture = pictures[i % std::size(pictures)])
            node["icon"] = picture;
        list.push_back(node);
    }
    return Json{{"nodes", list}};
}

// One echo socket per node: a long list needs more descriptors than a default limit.
void allowDescriptors(rlim_t wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

QList<Node> loadNodes(Provider &p)
{
    QList<Node> nodes;
    QString block = p.option(QStringLiteral("node-block"));
    if (block.isEmpty())
        block = QStringLiteral("127.0.2");
    Json fixture;
    const QString generated = p.option(QStringLiteral("nodes"));
    if (!generated.isEmpty()) {
        bool ok = false;
        const int n = generated.toInt(&ok);
        if (!ok || n < 0 || n > kMaxGeneratedNodes) {
            QTextStream(stderr) << "provider: option nodes wants 0 to " << kMaxGeneratedNodes << " nodes, not "
                                << generated << Qt::endl;
            return nodes;
        }
        const QString echo = p.option(QStringLiteral("nodes-echo"));
        fixture = generatedNodes(n, block, echo.isEmpty() ? QStringLiteral("normal") : echo);
        allowDescriptors(rlim_t(n) + 256);
    } else {
        fixture = p.fixture(QStringLiteral("nodes"));
    }
    if (!fixture.is_object() || !fixture.contains("nodes") || !fixture["nodes"].is_array())
        return nodes;
    for (const Json &n : fixture["nodes"]) {
        Node node;
        // A fixture may give "hostname" itself (for odd values a test wants to see);
        // otherwise the node gets an address in the block.
        if (n.contains("hostname"))
            node.hostname = n["hostname"].is_string() ? QString::fromStdString(n["hostname"].get<std::string>()) : QString();
        else
            node.hostname = block + QLatin1Char('.') + QString::number(n.value("host", 1));
        node.listed = Json::object();
        for (const char *key : {"node_id", "node_name", "hostname", "node_type", "icon"}) {
            if (std::string(key) == "hostname")
                node.listed[key] = n.contains("hostname") ? n["hostname"] : Json(node.hostname.toStdString());
            else if (n.contains(key))
                node.listed[key] = n[key];
        }
        node.params = Json{{"hostname", node.hostname.toStdString()},
                           {"port", n.value("port", 8388)},
                           {"password", n.value("password", std::string())},
                           {"method", n.value("method", std::string("aes-256-cfb"))},
                           {"protocol", n.value("protocol", std::string("origin"))},
                           {"obfs", n.value("obfs", std::string("plain"))}};
        const QString id = n.contains("node_id") && n["node_id"].is_string()
            ? QString::fromStdString(n["node_id"].get<std::string>())
            : QString();
        const QString override = p.option(QStringLiteral("echo.") + id);
        node.echo = !override.isEmpty() ? override : QString::fromStdString(n.value("echo", std::string("normal")));
        node.isDefault = n.value("default", false);
        nodes.append(node);
    }
    return nodes;
}

QList<Node> &nodes(Provider &p)
{
    static bool loaded = false;
    static QList<Node> list;
    if (!loaded) {
        loaded = true;
        list = loadNodes(p);
    }
    return list;
}

// AES-256-CBC with PKCS#7, then Base64, then Base64 of that text again.
QByteArray encryptForClient(const QByteArray &plain)
{
    const auto &settings = tarnfly::Settings::current();
    const QByteArray key = settings.nodeKey.toUtf8();
    const QByteArray iv = settings.nodeIv.toUtf8();
    if (key.size() != 32 || iv.size() != 16)
        return {};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray out(plain.size() + 16, '\0');
    int n = 0;
    int last = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                           reinterpret_cast<const unsigned char *>(iv.constData())) != 1
        || EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &n,
                             reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size())) != 1
        || EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + n, &last) != 1)
        return {};
    out.truncate(n + last);
    return out.toBase64().toBase64();
}

Reply nodelist(Provider &p, const Request &r)
{
    const auto &all = nodes(p);
    Json list = Json::array();
    if (r.query.value(QStringLiteral("class")) == QLatin1String("index")) {
        // The default node: the one marked so, else the first.
        const Node *pick = nullptr;
        for (const Node &n : all)
            if (n.isDefault && !pick)
                pick = &n;
        if (!pick && !all.isEmpty())
            pick = &all.first();
        if (pick)
            list.push_back(pick->listed);
        return Reply::success(list);
    }
    for (const Node &n : all)
        list.push_back(n.listed);
    return Reply::success(list);
}

Reply accelerate(Provider &p, const Request &r)
{
    const QString id = r.param(QStringLiteral("node_id"));
    for (const Node &n : nodes(p)) {
        if (n.listed.value("node_id", std::string()) == id.toStdString() && !id.isEmpty()) {
            const QByteArray sealed = encryptForClient(QByteArray::fromStdString(n.params.dump()));
            if (sealed.isEmpty())
                return Reply::refuse(QStringLiteral("node key or IV setting has the wrong length"));
            return Reply::success(Json(sealed.toStdString()));
        }
    }
    return Reply::refuse(QStringLiteral("Node not found"));
}

// One echo socket per node address.
void startEcho(Provider &p)
{
    if (p.option(QStringLiteral("echo")) == QLatin1String("off"))
        return;
    bool portOk = false;
    quint16 port = p.option(QStringLiteral("echo-port")).toUShort(&portOk);
    if (!portOk || port == 0)
        port = 5252;
    for (const Node &node : nodes(p)) {
        const QHostAddress address(node.hostname);
        if (address.isNull() || !address.isLoopback())
            continue; // only loopback: the stand-in never listens anywhere else
        auto *socket = new QUdpSocket(qApp);
        if (!socket->bind(address, port)) {
            // Another process holds this block; the HTTP side still works, so carry on
            // and say so where the test's output shows it.
            QTextStream(stderr) << "provider: echo not started on " << node.hostname << ':' << port << ": "
                                << socket->errorString() << Qt::endl;
            delete socket;
            continue;
        }
        QTextStream(stderr) << "provider: echo " << node.hostname << ':' << port << ' ' << node.echo << Qt::endl;
        const QString behaviour = node.echo;
        QObject::connect(socket, &QUdpSocket::readyRead, socket, [socket, behaviour] {
            while (socket->hasPendingDatagrams()) {
                const QNetworkDatagram in = socket->receiveDatagram();
                const QByteArray data = in.data();
                const QHostAddress to = in.senderAddress();
                const quint16 toPort = quint16(in.senderPort());
                if (behaviour == QLatin1String("silent")) {
                    continue;
                } else if (behaviour == QLatin1String("garbage")) {
                    socket->writeDatagram(QByteArray(data.size(), 'x'), to, toPort);
                } else if (behaviour == QLatin1String("short")) {
                    socket->writeDatagram(data.left(data.size() / 2), to, toPort);
                } else if (behaviour == QLatin1String("split")) {
                    socket->writeDatagram(data.left(6), to, toPort);
                    socket->writeDatagram(data.mid(6), to, toPort);
                } else if (behaviour.startsWith(QLatin1String("delay:"))) {
                    const int ms = behaviour.mid(6).toInt();
                    QPointer<QUdpSocket> s(socket);
                    QTimer::singleShot(ms, socket, [s, data, to, toPort] {
                        if (s)
                            s->writeDatagram(data, to, toPort);
                    });
                } else {
                    socket->writeDatagram(data, to, toPort);
                }
            }
        });
    }
}

void startSsNodes(Provider &p)
{
    if (p.option(QStringLiteral("ss-nodes")) != QLatin1String("on"))
        return;
    const QString program = ssServerProgram();
    const QString ssrProgram = ssrNodeProgram();
    if (program.isEmpty()) {
        QTextStream(stderr) << "provider: ss-server is not installed (Debian package shadowsocks-libev); "
                               "the classic nodes have no Shadowsocks server behind them"
                            << Qt::endl;
    }
    for (Node &node : nodes(p)) {
        const QHostAddress address(node.hostname);
        if (address.isNull() || !address.isLoopback())
            continue;
        const Json &fixturePort = node.params["port"];
        const qint64 wanted = fixturePort.is_number_integer() ? fixturePort.get<qint64>() : 0;
        const quint16 preferred = wanted > 0 && wanted <= 65535 ? quint16(wanted) : 0;
        const QString method = QString::fromStdString(node.params.value("method", std::string()));
        const std::string protocol = node.params.value("protocol", std::string());
        const std::string obfs = node.params.value("obfs", std::string());
        QString error;
        quint16 port = 0;
        if (protocol == "origin" && obfs == "plain") {
            // ss-server speaks classic Shadowsocks.
            if (program.isEmpty())
                continue;
            port = startSsServer(program, node.hostname, preferred, method,
                                 QString::fromStdString(node.params.value("password", std::string())), &error);
            if (port == 0) {
                QTextStream(stderr) << "provider: ss-server not started on " << node.hostname << ": " << error << Qt::endl;
                continue;
            }
            QTextStream(stderr) << "provider: ss-server " << node.hostname << ':' << port << ' ' << method << Qt::endl;
        } else {
            // The ShadowsocksR protocols and obfs: the node made of the tunnel's own layers.
            if (ssrProgram.isEmpty()) {
                QTextStream(stderr) << "provider: tarnfly-ssr-node is not built beside the stand-in; "
                                    << node.hostname << " has no server behind it" << Qt::endl;
                continue;
            }
            port = startSsrNode(ssrProgram, node.hostname, preferred, QByteArray::fromStdString(node.params.dump()),
                                &error);
            if (port == 0) {
                QTextStream(stderr) << "provider: ssr-node not started on " << node.hostname << ": " << error << Qt::endl;
                continue;
            }
            QTextStream(stderr) << "provider: ssr-node " << node.hostname << ':' << port << ' ' << method << ' '
                                << QString::fromStdString(protocol) << ' ' << QString::fromStdString(obfs) << Qt::endl;
        }
        node.params["port"] = port;
    }
}

const OpRegistrar nodelistOp("nodelist", &nodelist);
const OpRegistrar accelerateOp("accelerate", &accelerate);
const StartupRegistrar echoStart(&startEcho);
const StartupRegistrar ssNodesStart(&startSsNodes);

} // namespace
} // namespace provider
