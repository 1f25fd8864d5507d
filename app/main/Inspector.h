#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QLocalServer;
class QLocalSocket;
class QTimer;

// The testing inspector: functional tests drive the running app through a private local
// socket, one JSON object per line each way (protocol in the README). It is built into
// every build but listens only when TARNFLY_INSPECTOR names a socket path, in a folder
// that belongs to the user alone; the socket file goes when the inspector does.
class Inspector : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Inspector)

public:
    // The longest request line and the deepest JSON nesting a request may have.
    static constexpr qsizetype kMaxLine = 64 * 1024;
    static constexpr int kMaxDepth = 8;
    static constexpr int kMaxClients = 4;
    // Requests handled from one connection before the event loop gets a turn.
    static constexpr int kLinesPerTurn = 32;

    // Null unless TARNFLY_INSPECTOR is set and its folder is private; a refusal is logged.
    static std::unique_ptr<Inspector> startFromEnvironment();

    ~Inspector() override;

private:
    struct Client {
        QLocalSocket *socket = nullptr;
        QByteArray buffer;
        bool discarding = false; // skipping the rest of an over-long line
        bool busy = false;       // a request is being handled or waits for its answer
        bool gone = false;       // disconnected while busy; removed when the handler returns
        QTimer *waitTimer = nullptr;
    };

    Inspector(QLocalServer *server, const QString &path);
    void accept();
    void readFrom(Client *client);
    void resumeLater(Client *client);
    void drop(Client *client);
    void answer(Client *client, const QJsonObject &reply);
    // Handles one request; false while an answer is still to come (a pending wait).
    bool handle(Client *client, const QByteArray &line);
    void finishWait(Client *client, const QJsonObject &reply);

    // The commands (InspectorCommands.cpp): each gives its answer, or none while it is
    // still to come; a table finds them by name.
    using Reply = std::optional<QJsonObject>;
    using Command = Reply (Inspector::*)(Client *, const QJsonObject &);
    static Command command(const QString &name);
    static QJsonObject failure(const QString &error);
    static QJsonObject success(QJsonObject fields = {});
    Reply items(Client *client, const QJsonObject &request);
    Reply click(Client *client, const QJsonObject &request);
    Reply type(Client *client, const QJsonObject &request);
    Reply get(Client *client, const QJsonObject &request);
    Reply wait(Client *client, const QJsonObject &request);
    Reply screenshot(Client *client, const QJsonObject &request);
    Reply quit(Client *client, const QJsonObject &request);
    Reply close(Client *client, const QJsonObject &request);

    QLocalServer *server_;
    QString path_;
    std::vector<std::unique_ptr<Client>> clients_;
};
