// The testing inspector's commands, one handler each, found by name in one table.

#include "main/Inspector.h"
#include "main/InspectorInput.h"
#include "main/InspectorScene.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <array>

using namespace inspector;

namespace {

// A pending wait looks at the screens again every 20 ms.
constexpr int kWaitPollMs = 20;
// timeout_ms is clamped to 0 through 600000 ms (ten minutes), and 5000 ms is used when it is
// absent.
constexpr qint64 kMaxWaitMs = 10 * 60 * 1000;
constexpr qint64 kDefaultWaitMs = 5000;

} // namespace

// Every error answer has this shape: {"ok": false, "error": text}.
QJsonObject Inspector::failure(const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

QJsonObject Inspector::success(QJsonObject fields)
{
    // Set last, so an "ok" among the caller's fields is overwritten.
    fields.insert(QStringLiteral("ok"), true);
    return fields;
}

// A linear, case-sensitive search over the eight names; an unknown or empty name gives null, which
// handle answers with "no \"cmd\"" or "unknown command".
Inspector::Command Inspector::command(const QString &name)
{
    static const std::array<std::pair<QLatin1String, Command>, 8> table{{
        {QLatin1String("items"), &Inspector::items},
        {QLatin1String("click"), &Inspector::click},
        {QLatin1String("type"), &Inspector::type},
        {QLatin1String("get"), &Inspector::get},
        {QLatin1String("wait"), &Inspector::wait},
        {QLatin1String("screenshot"), &Inspector::screenshot},
        {QLatin1String("quit"), &Inspector::quit},
        {QLatin1String("close"), &Inspector::close},
    }};
    const auto it = std::find_if(table.begin(), table.end(), [&](const auto &entry) { return entry.first == name; });
    return it == table.end() ? nullptr : it->second;
}

Inspector::Reply Inspector::items(Client *, const QJsonObject &)
{
    QJsonArray items;
    // Collects the description of every item walkAll reaches that listed accepts, hidden or not as
    // listed decides.
    walkAll([&](const Found &f) {
        if (listed(f.item))
            items.append(describe(f));
        return false;
    });
    return success({{QStringLiteral("items"), items}});
}

Inspector::Reply Inspector::click(Client *, const QJsonObject &request)
{
    if (const QString problem = selectorProblem(request); !problem.isEmpty())
        return failure(problem);
    const std::optional<Found> found = findVisible(request);
    if (!found)
        return failure(QStringLiteral("no visible item with ") + describeSelector(request));
    // At the item's centre through its window, as a user's click arrives: a modal dialog
    // or an item drawn above takes it, as it would from a mouse.
    const QJsonObject description = describe(*found);
    // The description was taken before this call, so the answer still describes the item even if
    // the click changes or removes it.
    inspector::click(found->window, found->visible.center().toPoint());
    return success({{QStringLiteral("item"), description}});
}

Inspector::Reply Inspector::type(Client *, const QJsonObject &request)
{
    const QJsonValue name = request.value(QStringLiteral("name"));
    const QJsonValue text = request.value(QStringLiteral("text"));
    if (!name.isString() || !text.isString())
        return failure(QStringLiteral("\"type\" needs \"name\" and \"text\" as strings"));
    // Only "name" is looked at here, not any other selector field of the request.
    const std::optional<Found> found = findVisible(QJsonObject{{QStringLiteral("name"), name}});
    if (!found)
        return failure(QStringLiteral("no visible item with name \"%1\"").arg(name.toString()));
    // The window is activated and the item focused first, so the keys arrive at this item.
    found->window->requestActivate();
    found->item->forceActiveFocus(Qt::OtherFocusReason);
    // The command fails here rather than sending the text to whichever item holds focus.
    if (!found->item->hasActiveFocus())
        return failure(QStringLiteral("the item does not take keyboard focus"));
    inspector::type(found->window, text.toString());
    return success();
}

Inspector::Reply Inspector::get(Client *, const QJsonObject &request)
{
    const QJsonValue name = request.value(QStringLiteral("name"));
    const QJsonValue property = request.value(QStringLiteral("property"));
    if (!name.isString() || !property.isString() || property.toString().isEmpty())
        return failure(QStringLiteral("\"get\" needs \"name\" and \"property\" as strings"));
    QObject *object = nullptr;
    // A visible item is preferred; otherwise any object with that name is used, hidden ones
    // included.
    if (const std::optional<Found> found = findVisible(QJsonObject{{QStringLiteral("name"), name}}))
        object = found->item;
    else
        object = findAnyNamed(name.toString());
    if (!object)
        return failure(QStringLiteral("no item with name \"%1\"").arg(name.toString()));
    const QByteArray key = property.toString().toUtf8();
    // Unknown names are refused because property() would return an invalid value that could not be
    // told apart from a real empty one; both declared and dynamic properties count.
    if (object->metaObject()->indexOfProperty(key.constData()) < 0 && !object->dynamicPropertyNames().contains(key))
        return failure(QStringLiteral("\"%1\" has no property \"%2\"").arg(name.toString(), property.toString()));
    return success({{QStringLiteral("value"), toJson(object->property(key.constData()))}});
}

Inspector::Reply Inspector::wait(Client *client, const QJsonObject &request)
{
    if (const QString problem = selectorProblem(request); !problem.isEmpty())
        return failure(problem);
    const QJsonValue timeout = request.value(QStringLiteral("timeout_ms"));
    if (!timeout.isUndefined() && !timeout.isDouble())
        return failure(QStringLiteral("\"timeout_ms\" must be a number"));
    // Example: timeout_ms 1e9 becomes 600000, -5 becomes 0, and a missing value becomes 5000.
    const qint64 ms = std::clamp<qint64>(timeout.isUndefined() ? kDefaultWaitMs : qint64(timeout.toDouble()), 0, kMaxWaitMs);
    // Found at once means an immediate answer and no timer.
    if (const std::optional<Found> found = findVisible(request))
        return success({{QStringLiteral("item"), describe(*found)}});
    // Looked at again as the screens change, until the deadline; the connection's
    // next requests wait behind this one so that answers keep their order.
    const QDeadlineTimer deadline(ms);
    // Parented to the inspector; finishWait deletes it with deleteLater once the wait ends.
    client->waitTimer = new QTimer(this);
    client->waitTimer->setInterval(kWaitPollMs);
    connect(client->waitTimer, &QTimer::timeout, this, [this, client, request, deadline, ms] {
        // The client disconnected: finishWait drops it before answering, so the empty object is
        // never sent.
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
    // No answer yet: handle returns false and the client stays busy until finishWait.
    return std::nullopt;
}

Inspector::Reply Inspector::screenshot(Client *, const QJsonObject &request)
{
    const QString path = request.value(QStringLiteral("path")).toString();
    // Relative paths are refused, so the file never depends on the app's working directory.
    if (path.isEmpty() || !QFileInfo(path).isAbsolute())
        return failure(QStringLiteral("\"screenshot\" needs an absolute \"path\""));
    QQuickWindow *window = topmostWindow();
    if (!window)
        return failure(QStringLiteral("no window on screen"));
    const QImage image = window->grabWindow();
    // Always saved as PNG, whatever extension the path has.
    if (image.isNull() || !image.save(path, "PNG"))
        return failure(QStringLiteral("could not save the screenshot to ") + path);
    return success({{QStringLiteral("path"), path},
                    {QStringLiteral("window"), window->objectName()},
                    {QStringLiteral("width"), image.width()},
                    {QStringLiteral("height"), image.height()}});
}

Inspector::Reply Inspector::quit(Client *, const QJsonObject &)
{
    // After the answer has left: the windows close as a user closes them, and the
    // application ends its event loop with success.
    QTimer::singleShot(0, qApp, [] {
        for (QWindow *window : QGuiApplication::topLevelWindows())
            if (window->isVisible())
                window->close();
        // Called after the closes, even if a window refused to close.
        QCoreApplication::quit();
    });
    return success();
}

Inspector::Reply Inspector::close(Client *, const QJsonObject &)
{
    // As the window manager's close button: a close request the window (and whoever
    // watches it) may refuse. After the answer has left, so the reply is not lost.
    QQuickWindow *window = topmostWindow();
    if (!window)
        return failure(QStringLiteral("no window on screen"));
    const QString name = window->objectName();
    // The window is the context object, so if it is destroyed before the timer fires, the close is
    // never called.
    QTimer::singleShot(0, window, [window] { window->close(); });
    return success({{QStringLiteral("window"), name}});
}
