#include "main/InspectorScene.h"

#include <QColor>
#include <QGuiApplication>
#include <QJsonArray>
#include <QMetaType>
#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSizeF>
#include <QUrl>

namespace inspector {
namespace {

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
bool walk(QQuickWindow *window, QQuickItem *item, qreal opacity, const QRectF &clip,
          const std::function<bool(const Found &)> &visit)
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

} // namespace

bool walkAll(const std::function<bool(const Found &)> &visit)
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

QJsonValue toJson(const QVariant &value, int depth)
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

QQuickWindow *topmostWindow()
{
    const QList<QQuickWindow *> windows = quickWindows();
    if (auto *focus = qobject_cast<QQuickWindow *>(QGuiApplication::focusWindow()); focus && windows.contains(focus))
        return focus;
    return windows.isEmpty() ? nullptr : windows.last();
}

} // namespace inspector
