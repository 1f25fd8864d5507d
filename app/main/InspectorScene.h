#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QRectF>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

class QObject;
class QQuickItem;
class QQuickWindow;

// What the testing inspector sees of the screens: the items really on screen, found by
// objectName or by the text a user reads on them, described as JSON.
namespace inspector {

struct Found {
    QQuickWindow *window = nullptr;
    QQuickItem *item = nullptr;
    QRectF visible; // the part of the item on screen, in the window's coordinates
};

// Visits every item really on screen, window by window in drawing order, until `visit`
// returns true; true when it stopped there.
bool walkAll(const std::function<bool(const Found &)> &visit);

// Items with an objectName or a displayed text, as the "items" answer lists them.
bool listed(const QQuickItem *item);
QJsonObject describe(const Found &found);

// The first item on screen that `selector` names by "name" (objectName) or "text" (the
// exact displayed text).
std::optional<Found> findVisible(const QJsonObject &selector);
// Any item or window by objectName, on screen or not.
QObject *findAnyNamed(const QString &name);

// Empty when `request` names its item by exactly one of "name" or "text", as a string.
QString selectorProblem(const QJsonObject &request);
QString describeSelector(const QJsonObject &request);

// A property's value as JSON: colours as #aarrggbb, points, sizes and rects as objects.
QJsonValue toJson(const QVariant &value, int depth = 0);

// The window a user would see on top: the focused one, else the last one shown.
QQuickWindow *topmostWindow();

} // namespace inspector
