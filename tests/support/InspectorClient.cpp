/*
 * Drives the app's inspector over a local socket and runs the app as a child process for it.
 * InspectorClient writes one compact JSON command per line and reads the reply up to the next
 * newline. Bytes past that newline stay in `buffer_` for the next request, so replies pair with
 * requests by order. Every wait goes through `waitUntil` with a deadline, and failures come back
 * as `{"ok":false}` objects rather than exceptions. InspectedApp starts the app offscreen in a
 * temporary profile and exposes the socket path that `connectTo` needs, since the app opens the
 * socket only after it starts.
 */
#include "InspectorClient.h"

#include "Hermetic.h"
#include "TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>

#include <csignal>
#include <sys/prctl.h>

namespace testsupport {
namespace {

// The "client: " prefix marks failures found on this side, as opposed to errors the app itself
// reports.
QJsonObject clientFailure(const QString &why)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("client: ") + why}};
}

} // namespace

bool InspectorClient::connectTo(const QString &socketPath, int timeoutMs)
{
    // A negative `timeoutMs` makes the deadline never expire; `remainingTime()` then gives -1,
    // which the clamp below turns into 0.
    const QDeadlineTimer deadline(timeoutMs);
    return waitUntil(
            [&] {
                if (connected())
                    return true;
                // Resets a socket left unconnected or closing by the previous attempt, so each
                // retry starts from a clean state.
                socket_.abort();
                socket_.connectToServer(socketPath);
                // A local connect completes at once or fails at once.
                return connected();
            },
            int(std::max<qint64>(deadline.remainingTime(), 0)));
}

QJsonObject InspectorClient::request(const QJsonObject &command, int timeoutMs)
{
    return requestLine(QJsonDocument(command).toJson(QJsonDocument::Compact), timeoutMs);
}

QJsonObject InspectorClient::requestLine(const QByteArray &line, int timeoutMs)
{
    if (!connected())
        return clientFailure(QStringLiteral("not connected"));
    // The newline ends the request, so a raw line that already holds a newline reaches the app as
    // two requests.
    socket_.write(line + '\n');
    socket_.flush();
    return readAnswer(timeoutMs);
}

// Appends whatever has arrived to `buffer_` and stops at the first newline or when the connection
// drops; only one line is taken per call.
QJsonObject InspectorClient::readAnswer(int timeoutMs)
{
    qsizetype end = -1;
    const bool got = waitUntil(
            [&] {
                buffer_ += socket_.readAll();
                end = buffer_.indexOf('\n');
                return end >= 0 || !connected();
            },
            timeoutMs);
    // With `got` true and no newline, the connection closed; with `got` false, the deadline
    // passed, e.g. "no answer within 20000 ms".
    if (end < 0)
        return clientFailure(got ? QStringLiteral("connection closed") : QStringLiteral("no answer within %1 ms").arg(timeoutMs));
    const QByteArray line = buffer_.left(end);
    // Drops the line and its newline; any following bytes stay for the next answer.
    buffer_.remove(0, end + 1);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    // A parse error and a valid non-object reply such as an array both end here; only the first
    // 200 bytes are quoted.
    if (!document.isObject())
        return clientFailure(QStringLiteral("answer is not a JSON object: ") + QString::fromUtf8(line.left(200)));
    return document.object();
}

QJsonArray InspectorClient::items()
{
    // A failure reply has no "items" key, so it yields an empty array, the same as an app with no
    // items.
    return request({{QStringLiteral("cmd"), QStringLiteral("items")}}).value(QStringLiteral("items")).toArray();
}

QJsonObject InspectorClient::click(const QJsonObject &selector)
{
    QJsonObject command = selector;
    // Inserted after copying the selector, so any "cmd" key in the selector is overwritten.
    command.insert(QStringLiteral("cmd"), QStringLiteral("click"));
    return request(command);
}

QJsonObject InspectorClient::waitFor(const QJsonObject &selector, int timeoutMs)
{
    QJsonObject command = selector;
    command.insert(QStringLiteral("cmd"), QStringLiteral("wait"));
    command.insert(QStringLiteral("timeout_ms"), timeoutMs);
    // The app answers at its deadline; this side allows it time to say so.
    return request(command, timeoutMs + 10000);
}

QJsonObject InspectorClient::type(const QString &name, const QString &text)
{
    return request({{QStringLiteral("cmd"), QStringLiteral("type")}, {QStringLiteral("name"), name}, {QStringLiteral("text"), text}});
}

QJsonObject InspectorClient::get(const QString &name, const QString &property)
{
    return request({{QStringLiteral("cmd"), QStringLiteral("get")}, {QStringLiteral("name"), name}, {QStringLiteral("property"), property}});
}

QJsonObject InspectorClient::screenshot(const QString &path)
{
    return request({{QStringLiteral("cmd"), QStringLiteral("screenshot")}, {QStringLiteral("path"), path}});
}

QJsonObject InspectorClient::quit()
{
    return request({{QStringLiteral("cmd"), QStringLiteral("quit")}});
}

InspectedApp::InspectedApp(const Options &options)
    : dir_(QDir::tempPath() + QStringLiteral("/tarnfly-app-XXXXXX"))
{
    // The profile's folders are made private (0700) by childEnvironment; the socket goes in
    // the runtime folder, as a user's session would have it.
    QProcessEnvironment env = childEnvironment(dir_.path());
    // Draws without a display, so the app runs on a machine with no screen.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("TARNFLY_API_BASE"), options.apiBase);
    env.insert(QStringLiteral("TARNFLY_WEB_BASE"), options.webBase.isEmpty() ? options.apiBase : options.webBase);
    env.insert(QStringLiteral("TARNFLY_CA_FILE"), options.caFile);
    // The path is set even when the inspector is off, so `socketPath()` always has a value.
    socketPath_ = QDir(env.value(QStringLiteral("XDG_RUNTIME_DIR"))).filePath(QStringLiteral("inspector.sock"));
    if (options.inspector)
        env.insert(QStringLiteral("TARNFLY_INSPECTOR"), socketPath_);
    else
        env.remove(QStringLiteral("TARNFLY_INSPECTOR"));
    // Applied last, so an extra entry replaces any variable set above, TARNFLY_INSPECTOR included.
    for (const QString &key : options.extra.keys())
        env.insert(key, options.extra.value(key));
    process_.setProcessEnvironment(env);
    process_.setProgram(builtProgram(QStringLiteral("tarnfly")));
    process_.setWorkingDirectory(dir_.path());
    // Puts stderr into the single stream that `output()` reads.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // Goes down with the test even when the test dies without running destructors.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // Returns without waiting for the app to be up; `connectTo` retries until the socket exists.
    process_.start();
}

InspectedApp::~InspectedApp()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

QString InspectedApp::output()
{
    // `readAll()` drains the process buffer, so each call adds its new text to `output_` and
    // returns everything so far.
    output_ += QString::fromLocal8Bit(process_.readAll());
    return output_;
}

bool InspectedApp::waitForExit(int timeoutMs)
{
    return waitUntil(
            [&] {
                // Draining while waiting keeps the last output readable after the process has
                // ended.
                output();
                return process_.state() == QProcess::NotRunning;
            },
            timeoutMs);
}

} // namespace testsupport
