#include "SsNodes.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUdpSocket>

#include <algorithm>
#include <csignal>
#include <functional>
#include <sys/prctl.h>
#include <unistd.h>

namespace provider {
namespace {

// Probing a port and handing it to ss-server leaves a gap another process may fill; the
// attempts cover that, and ss-server ends at once on a port it cannot bind.
constexpr int kAttempts = 5;
constexpr int kStartMs = 10000;

bool portFree(const QHostAddress &address, quint16 port)
{
    QTcpServer tcp;
    QUdpSocket udp;
    return tcp.listen(address, port) && udp.bind(address, port);
}

quint16 systemPort(const QHostAddress &address)
{
    for (int i = 0; i < 20; ++i) {
        QTcpServer tcp;
        if (!tcp.listen(address, 0))
            return 0;
        const quint16 port = tcp.serverPort();
        tcp.close();
        if (portFree(address, port))
            return port;
    }
    return 0;
}

} // namespace

QString ssServerProgram()
{
    QString program = QStandardPaths::findExecutable(QStringLiteral("ss-server"));
    if (program.isEmpty())
        program = QStandardPaths::findExecutable(QStringLiteral("ss-server"), {QStringLiteral("/usr/bin")});
    return program;
}

namespace {

// What differs between the two kinds of node server: the configuration file it reads, the
// words that say it listens, the name its log lines carry.
struct ServerKind {
    QString name;
    QStringList listening; // every one of these in its output: it serves
    std::function<nlohmann::json(quint16 port)> config;
    QStringList extraArguments;
};

quint16 startNodeServer(const QString &program, const QString &address, quint16 preferredPort, const ServerKind &kind,
                        QString *error)
{
    const QHostAddress host(address);
    // The server reads its configuration once, at start: the file (with the password) lives
    // in a 0700 folder only until the server listens, so a killed stand-in leaves none behind.
    const QTemporaryDir configDir(QDir::tempPath() + QStringLiteral("/tarnfly-provider-ss-XXXXXX"));
    const QString dir = configDir.path();
    if (!configDir.isValid()) {
        *error = QStringLiteral("no temporary folder for the configuration");
        return 0;
    }
    static int serial = 0;
    QString output;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const quint16 port = attempt == 0 && preferredPort != 0 && portFree(host, preferredPort) ? preferredPort
                                                                                                  : systemPort(host);
        if (port == 0) {
            *error = QStringLiteral("no free port on ") + address;
            return 0;
        }
        const QString config = QStringLiteral("%1/node-%2.json").arg(dir).arg(++serial);
        {
            const nlohmann::json doc = kind.config(port);
            QFile f(config);
            if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
                || f.write(QByteArray::fromStdString(doc.dump())) < 0) {
                *error = QStringLiteral("cannot write ") + config;
                return 0;
            }
        }
        auto *process = new QProcess(qApp);
        process->setProgram(program);
        process->setArguments(kind.extraArguments.isEmpty() ? QStringList{config}
                                                            : QStringList{QStringLiteral("-c"), config} + kind.extraArguments);
        process->setProcessChannelMode(QProcess::MergedChannels);
        const pid_t parent = ::getpid();
        process->setChildProcessModifier([parent] {
            // Dies with the stand-in, whatever ends it; a stand-in already gone in the
            // meantime means no one would ever stop this one.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(1);
        });
        process->start();
        QDeadlineTimer deadline(kStartMs);
        bool listening = false;
        output.clear();
        while (!deadline.hasExpired() && process->state() != QProcess::NotRunning) {
            process->waitForReadyRead(100);
            output += QString::fromLocal8Bit(process->readAll());
            if (std::all_of(kind.listening.begin(), kind.listening.end(),
                            [&](const QString &w) { return output.contains(w); })) {
                listening = true;
                break;
            }
        }
        if (listening && process->state() == QProcess::Running) {
            // From here on its log joins the stand-in's, so a test's output shows what the node saw.
            const QString tag = QStringLiteral("%1 %2:%3: ").arg(kind.name, address).arg(port);
            QObject::connect(process, &QProcess::readyRead, process, [process, tag] {
                while (process->canReadLine())
                    QTextStream(stderr) << tag << QString::fromLocal8Bit(process->readLine()).trimmed() << Qt::endl;
            });
            QObject::connect(process, &QProcess::finished, process, [tag](int code) {
                QTextStream(stderr) << tag << "ended (" << code << ')' << Qt::endl;
            });
            return port;
        }
        process->kill();
        process->waitForFinished(1000);
        output += QString::fromLocal8Bit(process->readAll());
        delete process;
    }
    *error = kind.name + QStringLiteral(" did not start: ") + output.trimmed();
    return 0;
}

} // namespace

quint16 startSsServer(const QString &program, const QString &address, quint16 preferredPort, const QString &method,
                      const QString &password, QString *error)
{
    ServerKind kind;
    kind.name = QStringLiteral("ss-server");
    kind.listening = {QStringLiteral("tcp server listening"), QStringLiteral("udp server listening")};
    kind.extraArguments = {QStringLiteral("-v")};
    kind.config = [&](quint16 port) {
        return nlohmann::json{{"server", address.toStdString()}, {"server_port", port},
                              {"password", password.toStdString()}, {"method", method.toStdString()},
                              {"mode", "tcp_and_udp"}, {"timeout", 60}};
    };
    return startNodeServer(program, address, preferredPort, kind, error);
}

QString ssrNodeProgram()
{
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/tarnfly-ssr-node");
    return QFileInfo(beside).isExecutable() ? beside : QString();
}

quint16 startSsrNode(const QString &program, const QString &address, quint16 preferredPort,
                     const QByteArray &parameters, QString *error)
{
    const nlohmann::json params = nlohmann::json::parse(parameters.toStdString(), nullptr, false);
    if (!params.is_object()) {
        *error = QStringLiteral("the node's parameters are not a JSON object");
        return 0;
    }
    ServerKind kind;
    kind.name = QStringLiteral("ssr-node");
    kind.listening = {QStringLiteral("listening on")};
    kind.config = [&](quint16 port) {
        nlohmann::json doc{{"server", address.toStdString()}, {"server_port", port}};
        for (const char *key : {"password", "method", "protocol", "protocol_param", "obfs", "obfs_param"})
            if (params.contains(key) && params[key].is_string())
                doc[key] = params[key];
        return doc;
    };
    return startNodeServer(program, address, preferredPort, kind, error);
}

} // namespace provider
