#include "main/Inspector.h"

#include "api/http/JsonType.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QTimer>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

// Written in every build: the inspector is only ever asked for on purpose, and whoever
// asked must learn why it did not open.
Q_LOGGING_CATEGORY(lcInspector, "console.inspector")

namespace {

// The folder of the socket must belong to this user and be closed to everyone else, or
// another account could replace the socket or listen in. Empty when it is fine.
QString folderProblem(const QString &folder)
{
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0)
        return QStringLiteral("the folder does not exist");
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("it is not a folder");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("the folder belongs to another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("the folder is writable by group or others");
    return {};
}

} // namespace

std::unique_ptr<Inspector> Inspector::startFromEnvironment()
{
    const QString path = qEnvironmentVariable("TARNFLY_INSPECTOR");
    if (path.isEmpty())
        return nullptr;
    const QFileInfo info(path);
    if (!info.isAbsolute()) {
        qCCritical(lcInspector).noquote() << "inspector not started: the socket path must be absolute: " + path;
        return nullptr;
    }
    const QString folder = info.absolutePath();
    if (const QString problem = folderProblem(folder); !problem.isEmpty()) {
        qCCritical(lcInspector).noquote() << "inspector not started: " + problem + ": " + folder;
        return nullptr;
    }
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        // A socket left by a run that died is replaced; a live one or any other file is not.
        QLocalSocket probe;
        probe.connectToServer(path);
        const bool live = probe.waitForConnected(200);
        if (!S_ISSOCK(st.st_mode) || live) {
            qCCritical(lcInspector).noquote() << "inspector not started: something is already at " + path;
            return nullptr;
        }
        QLocalServer::removeServer(path);
    }
    // Bound in a fresh folder of our own, made 0600 there and only then moved into place:
    // a client that finds the socket finds it private already.
    QByteArray staging = QFile::encodeName(folder + QStringLiteral("/.inspector-XXXXXX"));
    if (!::mkdtemp(staging.data())) {
        qCCritical(lcInspector).noquote() << "inspector not started: cannot make a folder in " + folder;
        return nullptr;
    }
    const QString bound = QFile::decodeName(staging) + QStringLiteral("/socket");
    auto server = std::make_unique<QLocalServer>();
    QString problem;
    if (!server->listen(bound))
        problem = server->errorString();
    else if (!QFile::setPermissions(bound, QFile::ReadOwner | QFile::WriteOwner))
        problem = QStringLiteral("cannot make the socket private");
    // A link, not a rename: it never replaces what another process put there meanwhile.
    else if (::link(QFile::encodeName(bound).constData(), QFile::encodeName(path).constData()) != 0)
        problem = QStringLiteral("cannot move the socket into place");
    QFile::remove(bound);
    ::rmdir(staging.constData());
    if (!problem.isEmpty()) {
        qCCritical(lcInspector).noquote() << "inspector not started: " + problem + ": " + path;
        return nullptr;
    }
    qCInfo(lcInspector).noquote() << "inspector listening at " + path;
    return std::unique_ptr<Inspector>(new Inspector(server.release(), path));
}

Inspector::Inspector(QLocalServer *server, const QString &path)
    : server_(server)
    , path_(path)
{
    server_->setParent(this);
    server_->setMaxPendingConnections(kMaxClients);
    connect(server_, &QLocalServer::newConnection, this, &Inspector::accept);
}

Inspector::~Inspector()
{
    for (auto &client : clients_) {
        client->socket->disconnect(this);
        client->socket->abort();
    }
    server_->close();
    // The server knows the socket by the name it was bound under; the file is here.
    QFile::remove(path_);
}

void Inspector::accept()
{
    while (QLocalSocket *socket = server_->nextPendingConnection()) {
        if (clients_.size() >= kMaxClients) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setParent(this);
        // Bounds what Qt buffers for us: more than a line's worth waits in the kernel.
        socket->setReadBufferSize(kMaxLine + 1);
        auto client = std::make_unique<Client>();
        client->socket = socket;
        Client *c = client.get();
        clients_.push_back(std::move(client));
        connect(socket, &QLocalSocket::readyRead, this, [this, c] { readFrom(c); });
        connect(socket, &QLocalSocket::disconnected, this, [this, c] { drop(c); });
    }
}

void Inspector::drop(Client *client)
{
    if (client->busy) {
        client->gone = true;
        return;
    }
    client->socket->disconnect(this);
    client->socket->deleteLater();
    std::erase_if(clients_, [client](const auto &c) { return c.get() == client; });
}

void Inspector::answer(Client *client, const QJsonObject &reply)
{
    if (client->gone)
        return;
    client->socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
    client->socket->flush();
}

void Inspector::resumeLater(Client *client)
{
    QTimer::singleShot(0, this, [this, socket = QPointer<QLocalSocket>(client->socket)] {
        for (const auto &c : clients_)
            if (socket && c->socket == socket) {
                readFrom(c.get());
                return;
            }
    });
}

void Inspector::readFrom(Client *client)
{
    int handled = 0;
    while (!client->busy && !client->gone) {
        if (handled == kLinesPerTurn) {
            // The rest on a later turn, so a flood of requests cannot hold the screens.
            resumeLater(client);
            return;
        }
        const qsizetype end = client->buffer.indexOf('\n');
        if (end < 0) {
            if (client->discarding)
                client->buffer.clear();
            if (client->buffer.size() > kMaxLine) {
                // One answer for the whole over-long line, given now; its rest is skipped.
                answer(client, failure(QStringLiteral("line longer than %1 bytes").arg(kMaxLine)));
                client->buffer.clear();
                client->discarding = true;
                continue;
            }
            const QByteArray more = client->socket->read(kMaxLine + 1 - client->buffer.size());
            if (more.isEmpty())
                break;
            client->buffer += more;
            continue;
        }
        QByteArray line = client->buffer.left(end);
        client->buffer.remove(0, end + 1);
        if (client->discarding) {
            client->discarding = false;
            continue;
        }
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.trimmed().isEmpty())
            continue;
        if (line.size() > kMaxLine) {
            answer(client, failure(QStringLiteral("line longer than %1 bytes").arg(kMaxLine)));
            continue;
        }
        ++handled;
        client->busy = true;
        const bool answered = handle(client, line);
        if (answered)
            client->busy = false;
        if (client->gone && !client->busy) {
            drop(client);
            return;
        }
    }
}

bool Inspector::handle(Client *client, const QByteArray &line)
{
    if (!jsonDepthWithin(std::string_view(line.constData(), std::size_t(line.size())), kMaxDepth)) {
        answer(client, failure(QStringLiteral("JSON nested deeper than %1").arg(kMaxDepth)));
        return true;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        answer(client, failure(error.error != QJsonParseError::NoError ? QStringLiteral("not JSON: ") + error.errorString()
                                                                        : QStringLiteral("not a JSON object")));
        return true;
    }
    const QJsonObject request = document.object();
    const QString cmd = request.value(QStringLiteral("cmd")).toString();
    const Command run = command(cmd);
    if (!run) {
        answer(client, failure(cmd.isEmpty() ? QStringLiteral("no \"cmd\"") : QStringLiteral("unknown command \"%1\"").arg(cmd)));
        return true;
    }
    const Reply reply = (this->*run)(client, request);
    if (!reply)
        return false;
    answer(client, *reply);
    return true;
}

void Inspector::finishWait(Client *client, const QJsonObject &reply)
{
    client->waitTimer->deleteLater();
    client->waitTimer = nullptr;
    client->busy = false;
    if (client->gone) {
        drop(client);
        return;
    }
    answer(client, reply);
    // Requests that arrived meanwhile.
    resumeLater(client);
}
