#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace testsupport {

// Talks to the app's testing inspector over its local socket: one JSON request per line,
// one answer line each. Waiting runs this process's event loop (never a blocking read),
// so anything else the test drives keeps going.
//
//   InspectorClient inspector;
//   ASSERT_TRUE(inspector.connectTo(app.socketPath()));
//   inspector.waitFor({{"text", "Agree"}});
//   inspector.click({{"name", "agreeButton"}});
class InspectorClient {
public:
    InspectorClient() = default;
    InspectorClient(const InspectorClient &) = delete;
    InspectorClient &operator=(const InspectorClient &) = delete;

    // Connects, trying again until the socket answers or the deadline passes (the app
    // opens it a moment after it starts).
    bool connectTo(const QString &socketPath, int timeoutMs = 20000);
    bool connected() const { return socket_.state() == QLocalSocket::ConnectedState; }

    // Sends one request and returns its answer. When none comes within the deadline or
    // the connection breaks: {"ok":false,"error":"client: …"}.
    QJsonObject request(const QJsonObject &command, int timeoutMs = 20000);
    // The same for a raw line (a newline is added): for requests that are not JSON.
    QJsonObject requestLine(const QByteArray &line, int timeoutMs = 20000);

    // Shorthands. `selector` is {"name": N} or {"text": T}.
    QJsonArray items();
    QJsonObject click(const QJsonObject &selector);
    QJsonObject waitFor(const QJsonObject &selector, int timeoutMs = 15000);
    QJsonObject type(const QString &name, const QString &text);
    QJsonObject get(const QString &name, const QString &property);
    QJsonObject screenshot(const QString &path);
    QJsonObject quit();

private:
    QJsonObject readAnswer(int timeoutMs);

    QLocalSocket socket_;
    QByteArray buffer_;
};

// The app (build/bin/tarnfly) as its own process, offscreen, with a private profile and
// the inspector's socket in a private folder, pointed at an API base (the provider
// stand-in) trusting the given CA. Killed when this object goes, unless it has ended.
class InspectedApp {
public:
    struct Options {
        QString apiBase;
        QString caFile;
        QString webBase;                  // apiBase when empty
        bool inspector = true;            // false: start without TARNFLY_INSPECTOR
        QProcessEnvironment extra;        // added last, wins
    };

    explicit InspectedApp(const Options &options);
    ~InspectedApp();
    InspectedApp(const InspectedApp &) = delete;
    InspectedApp &operator=(const InspectedApp &) = delete;

    QString socketPath() const { return socketPath_; }
    QString root() const { return dir_.path(); } // the profile: HOME, XDG_* folders
    QProcess &process() { return process_; }
    // What the app logged so far (stderr and stdout).
    QString output();

    // Waits for the process to end; false when it is still running at the deadline.
    bool waitForExit(int timeoutMs = 20000);

private:
    QTemporaryDir dir_;
    QString socketPath_;
    QProcess process_;
    QString output_;
};

} // namespace testsupport
