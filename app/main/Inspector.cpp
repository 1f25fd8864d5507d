#include "main/Inspector.h"

#include "api/http/JsonType.h"

#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QMetaProperty>
#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

// Written in every build: the inspector is only ever asked for on purpose, and whoever
// asked must learn why it did not open.
Q_LOGGING_CATEGORY(lcInspector, "console.inspector")

namespace {

constexpr int kWaitPollMs = 20;
constexpr qint64 kMaxWaitMs = 10 * 60 * 1000;
constexpr qint64 kDefaultWaitMs = 5000;

QJsonObject failure(const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

QJsonObject success(QJsonObject fields = {})
{
    fields.insert(QStringLiteral("ok"), true);
    return fields;
}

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

// What the user reads on the item: its `text` (a button's or a label's words, a field's
// content as drawn), empty for items without one.
// A password field shows its mask, and so does the inspector.
QString displayedText(const QQuickItem *item)
{
    const QVariant shown = item->property("displayText");
    if (shown.typeId() == QMetaType::QString)
        return shown.toString();
    const QVariant text = item->property("text");
    return text.typeId() == QMetaType::QString ? text.toString() : QString();
}

// "Button" for QQuickButton, "WelcomePage" for WelcomePage_QMLTYPE_12.
QString typeName(const QObject *object)
{
    static const QRegularExpression qmlSuffix(QStringLiteral("(_QML(TYPE)?_\\d+)+$"));
    QString name = QString::fromLatin1(object->metaObject()->className());
    name.remove(qmlSuffix);
    if (name.startsWith(QLatin1String("QQuick")) && name.size() > 6)
        name.remove(0, 6);
    return name;
}

struct Found {
    QQuickWindow *window = nullptr;
    QQuickItem *item = nullptr;
    QRectF visible; // the part of the item on screen, in the window's coordinates
};

QList<QQuickWindow *> quickWindows()
{
    QList<QQuickWindow *> windows;
    for (QWindow *w : QGuiApplication::topLevelWindows()) {
        auto *quick = qobject_cast<QQuickWindow *>(w);
        if (quick && quick->isVisible())
            windows << quick;
    }
    return windows;
}

// Walks every item really on screen: visible with all its ancestors, opacity above zero
// along the chain, and with some area inside the window and inside every clipping
// ancestor (a list's rows scrolled away are not on screen). Pop-ups and dialogs hang off
// the window's overlay, which is a child of the content item, so they are walked too.
template <typename Visit>
bool walk(QQuickWindow *window, QQuickItem *item, qreal opacity, const QRectF &clip, const Visit &visit)
{
    if (!item->isVisible())
        return false;
    opacity *= item->opacity();
    if (opacity <= 0.0)
        return false;
    const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QRectF shown = area.intersected(clip);
    if (!shown.isEmpty() && visit(Found{window, item, shown}))
        return true;
    const QRectF inner = item->clip() ? shown : clip;
    // Children are drawn in z order; a later sibling is above an earlier one.
    const QList<QQuickItem *> children = item->childItems();
    for (QQuickItem *child : children)
        if (walk(window, child, opacity, inner, visit))
            return true;
    return false;
}

// Visits every visible item of every window until `visit` says stop; true when stopped.
template <typename Visit>
bool walkAll(const Visit &visit)
{
    for (QQuickWindow *window : quickWindows()) {
        const QRectF bounds(0, 0, window->width(), window->height());
        if (walk(window, window->contentItem(), 1.0, bounds, visit))
            return true;
    }
    return false;
}

bool listed(const QQuickItem *item)
{
    return !item->objectName().isEmpty() || !displayedText(item).isEmpty();
}

QJsonObject describe(const Found &f)
{
    const QVariant checked = f.item->property("checked");
    return QJsonObject{
        {QStringLiteral("name"), f.item->objectName()},
        {QStringLiteral("type"), typeName(f.item)},
        {QStringLiteral("text"), displayedText(f.item)},
        {QStringLiteral("visible"), true},
        {QStringLiteral("enabled"), f.item->isEnabled()},
        {QStringLiteral("checked"), checked.typeId() == QMetaType::Bool ? QJsonValue(checked.toBool()) : QJsonValue()},
        {QStringLiteral("window"), f.window->objectName()},
        {QStringLiteral("x"), qRound(f.visible.x())},
        {QStringLiteral("y"), qRound(f.visible.y())},
        {QStringLiteral("w"), qRound(f.visible.width())},
        {QStringLiteral("h"), qRound(f.visible.height())},
    };
}

// The item a request names: by objectName ("name") or by the exact displayed text
// ("text"); the first in drawing order of the first window that has one.
std::optional<Found> findVisible(const QJsonObject &request)
{
    const bool byName = request.contains(QStringLiteral("name"));
    const QString wanted = request.value(byName ? QStringLiteral("name") : QStringLiteral("text")).toString();
    std::optional<Found> result;
    walkAll([&](const Found &f) {
        const bool match = byName ? f.item->objectName() == wanted : displayedText(f.item) == wanted;
        if (match)
            result = f;
        return match;
    });
    return result;
}

// Any item or window by objectName, on screen or not: a test may ask whether something
// hidden is hidden.
QObject *findAnyNamed(const QString &name)
{
    for (QWindow *w : QGuiApplication::topLevelWindows()) {
        if (w->objectName() == name)
            return w;
        auto *quick = qobject_cast<QQuickWindow *>(w);
        if (!quick)
            continue;
        QList<QQuickItem *> pending{quick->contentItem()};
        while (!pending.isEmpty()) {
            QQuickItem *item = pending.takeFirst();
            if (item->objectName() == name)
                return item;
            pending += item->childItems();
        }
    }
    return nullptr;
}

// click and wait name their item by exactly one of "name" or "text".
QString selectorProblem(const QJsonObject &request)
{
    const bool byName = request.contains(QStringLiteral("name"));
    if (byName == request.contains(QStringLiteral("text")))
        return QStringLiteral("give exactly one of \"name\" or \"text\"");
    if (!request.value(byName ? QStringLiteral("name") : QStringLiteral("text")).isString())
        return QStringLiteral("\"%1\" must be a string").arg(byName ? QStringLiteral("name") : QStringLiteral("text"));
    return {};
}

QString describeSelector(const QJsonObject &request)
{
    return request.contains(QStringLiteral("name")) ? QStringLiteral("name \"%1\"").arg(request.value(QStringLiteral("name")).toString())
                                                    : QStringLiteral("text \"%1\"").arg(request.value(QStringLiteral("text")).toString());
}

QJsonValue toJson(const QVariant &value, int depth = 0)
{
    if (depth > 16)
        return QJsonValue();
    switch (value.typeId()) {
    case QMetaType::QColor:
        return value.value<QColor>().name(QColor::HexArgb);
    case QMetaType::QUrl:
        return value.toUrl().toString();
    case QMetaType::QPointF:
    case QMetaType::QPoint: {
        const QPointF p = value.toPointF();
        return QJsonObject{{QStringLiteral("x"), p.x()}, {QStringLiteral("y"), p.y()}};
    }
    case QMetaType::QSizeF:
    case QMetaType::QSize: {
        const QSizeF s = value.toSizeF();
        return QJsonObject{{QStringLiteral("w"), s.width()}, {QStringLiteral("h"), s.height()}};
    }
    case QMetaType::QRectF:
    case QMetaType::QRect: {
        const QRectF r = value.toRectF();
        return QJsonObject{{QStringLiteral("x"), r.x()}, {QStringLiteral("y"), r.y()},
                           {QStringLiteral("w"), r.width()}, {QStringLiteral("h"), r.height()}};
    }
    case QMetaType::QVariantList: {
        QJsonArray list;
        for (const QVariant &v : value.toList())
            list.append(toJson(v, depth + 1));
        return list;
    }
    case QMetaType::QVariantMap: {
        QJsonObject map;
        const QVariantMap m = value.toMap();
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            map.insert(it.key(), toJson(it.value(), depth + 1));
        return map;
    }
    default:
        break;
    }
    if (value.metaType().flags() & QMetaType::PointerToQObject) {
        const QObject *object = value.value<QObject *>();
        return object ? QJsonValue(object->objectName()) : QJsonValue();
    }
    if (value.canConvert<QVariantMap>() && value.typeId() != QMetaType::QString)
        return toJson(value.toMap(), depth);
    return QJsonValue::fromVariant(value);
}

// Types one character as a key press and release through the window, as a keyboard does.
void typeCharacter(QQuickWindow *window, const QString &ch)
{
    Qt::Key key = Qt::Key_unknown;
    QString text = ch;
    if (ch == QLatin1String("\n")) {
        key = Qt::Key_Return;
        text = QStringLiteral("\r");
    } else if (ch == QLatin1String("\t")) {
        key = Qt::Key_Tab;
    } else if (ch == QLatin1String("\b")) {
        key = Qt::Key_Backspace;
    } else if (ch.size() == 1 && ch.at(0).unicode() < 0x80 && ch.at(0).isLetterOrNumber()) {
        key = Qt::Key(ch.at(0).toUpper().unicode());
    } else if (ch == QLatin1String(" ")) {
        key = Qt::Key_Space;
    }
    QTest::sendKeyEvent(QTest::Press, window, key, text, Qt::NoModifier);
    QTest::sendKeyEvent(QTest::Release, window, key, text, Qt::NoModifier);
}

QQuickWindow *topmostWindow()
{
    const QList<QQuickWindow *> windows = quickWindows();
    if (auto *focus = qobject_cast<QQuickWindow *>(QGuiApplication::focusWindow()); focus && windows.contains(focus))
        return focus;
    return windows.isEmpty() ? nullptr : windows.last();
}

} // namespace

struct Inspector::Client {
    QLocalSocket *socket = nullptr;
    QByteArray buffer;
    bool discarding = false; // skipping the rest of an over-long line
    bool busy = false;       // a request is being handled or waits for its answer
    bool gone = false;       // disconnected while busy; removed when the handler returns
    QTimer *waitTimer = nullptr;
};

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

    if (cmd == QLatin1String("items")) {
        QJsonArray items;
        walkAll([&](const Found &f) {
            if (listed(f.item))
                items.append(describe(f));
            return false;
        });
        answer(client, success({{QStringLiteral("items"), items}}));
        return true;
    }

    if (cmd == QLatin1String("click")) {
        if (const QString problem = selectorProblem(request); !problem.isEmpty()) {
            answer(client, failure(problem));
            return true;
        }
        const std::optional<Found> found = findVisible(request);
        if (!found) {
            answer(client, failure(QStringLiteral("no visible item with ") + describeSelector(request)));
            return true;
        }
        // Through the window's input path, as the platform delivers a user's click: a
        // modal dialog or an item drawn above takes it, as it would from a mouse.
        const QPoint centre = found->visible.center().toPoint();
        const QPointer<QQuickWindow> window = found->window;
        const QJsonObject description = describe(*found);
        QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, centre);
        if (window)
            QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, centre);
        answer(client, success({{QStringLiteral("item"), description}}));
        return true;
    }

    if (cmd == QLatin1String("type")) {
        const QJsonValue text = request.value(QStringLiteral("text"));
        if (!request.value(QStringLiteral("name")).isString() || !text.isString()) {
            answer(client, failure(QStringLiteral("\"type\" needs \"name\" and \"text\" as strings")));
            return true;
        }
        const std::optional<Found> found = findVisible(QJsonObject{{QStringLiteral("name"), request.value(QStringLiteral("name"))}});
        if (!found) {
            answer(client, failure(QStringLiteral("no visible item with name \"%1\"").arg(request.value(QStringLiteral("name")).toString())));
            return true;
        }
        const QPointer<QQuickWindow> window = found->window;
        const QPointer<QQuickItem> item = found->item;
        window->requestActivate();
        item->forceActiveFocus(Qt::OtherFocusReason);
        if (!item->hasActiveFocus()) {
            answer(client, failure(QStringLiteral("the item does not take keyboard focus")));
            return true;
        }
        const QString chars = text.toString();
        for (qsizetype i = 0; i < chars.size() && window; ++i) {
            const qsizetype n = chars.at(i).isHighSurrogate() && i + 1 < chars.size() ? 2 : 1;
            typeCharacter(window, chars.mid(i, n));
            i += n - 1;
        }
        answer(client, success());
        return true;
    }

    if (cmd == QLatin1String("get")) {
        const QJsonValue name = request.value(QStringLiteral("name"));
        const QJsonValue property = request.value(QStringLiteral("property"));
        if (!name.isString() || !property.isString() || property.toString().isEmpty()) {
            answer(client, failure(QStringLiteral("\"get\" needs \"name\" and \"property\" as strings")));
            return true;
        }
        QObject *object = nullptr;
        if (std::optional<Found> found = findVisible(QJsonObject{{QStringLiteral("name"), name}}))
            object = found->item;
        else
            object = findAnyNamed(name.toString());
        if (!object) {
            answer(client, failure(QStringLiteral("no item with name \"%1\"").arg(name.toString())));
            return true;
        }
        const QByteArray key = property.toString().toUtf8();
        if (object->metaObject()->indexOfProperty(key.constData()) < 0 && !object->dynamicPropertyNames().contains(key)) {
            answer(client, failure(QStringLiteral("\"%1\" has no property \"%2\"").arg(name.toString(), property.toString())));
            return true;
        }
        answer(client, success({{QStringLiteral("value"), toJson(object->property(key.constData()))}}));
        return true;
    }

    if (cmd == QLatin1String("wait")) {
        if (const QString problem = selectorProblem(request); !problem.isEmpty()) {
            answer(client, failure(problem));
            return true;
        }
        const QJsonValue timeout = request.value(QStringLiteral("timeout_ms"));
        if (!timeout.isUndefined() && !timeout.isDouble()) {
            answer(client, failure(QStringLiteral("\"timeout_ms\" must be a number")));
            return true;
        }
        const qint64 ms = std::clamp<qint64>(timeout.isUndefined() ? kDefaultWaitMs : qint64(timeout.toDouble()), 0, kMaxWaitMs);
        if (const std::optional<Found> found = findVisible(request)) {
            answer(client, success({{QStringLiteral("item"), describe(*found)}}));
            return true;
        }
        // Looked at again as the screens change, until the deadline; the connection's
        // next requests wait behind this one so that answers keep their order.
        const QDeadlineTimer deadline(ms);
        client->waitTimer = new QTimer(this);
        client->waitTimer->setInterval(kWaitPollMs);
        connect(client->waitTimer, &QTimer::timeout, this, [this, client, request, deadline, ms] {
            if (client->gone) {
                finishWait(client, {});
                return;
            }
            if (const std::optional<Found> found = findVisible(request))
                finishWait(client, success({{QStringLiteral("item"), describe(*found)}}));
            else if (deadline.hasExpired())
                finishWait(client, failure(QStringLiteral("no visible item with %1 within %2 ms").arg(describeSelector(request)).arg(ms)));
        });
        client->waitTimer->start();
        return false;
    }

    if (cmd == QLatin1String("screenshot")) {
        const QString path = request.value(QStringLiteral("path")).toString();
        if (path.isEmpty() || !QFileInfo(path).isAbsolute()) {
            answer(client, failure(QStringLiteral("\"screenshot\" needs an absolute \"path\"")));
            return true;
        }
        QQuickWindow *window = topmostWindow();
        if (!window) {
            answer(client, failure(QStringLiteral("no window on screen")));
            return true;
        }
        const QImage image = window->grabWindow();
        if (image.isNull() || !image.save(path, "PNG")) {
            answer(client, failure(QStringLiteral("could not save the screenshot to ") + path));
            return true;
        }
        answer(client, success({{QStringLiteral("path"), path},
                                {QStringLiteral("window"), window->objectName()},
                                {QStringLiteral("width"), image.width()},
                                {QStringLiteral("height"), image.height()}}));
        return true;
    }

    if (cmd == QLatin1String("quit")) {
        answer(client, success());
        // After the answer has left: the windows close as a user closes them, and the
        // application ends its event loop with success.
        QTimer::singleShot(0, qApp, [] {
            for (QWindow *window : QGuiApplication::topLevelWindows())
                if (window->isVisible())
                    window->close();
            QCoreApplication::quit();
        });
        return true;
    }

    answer(client, failure(cmd.isEmpty() ? QStringLiteral("no \"cmd\"") : QStringLiteral("unknown command \"%1\"").arg(cmd)));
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
