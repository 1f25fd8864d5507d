#pragma once

// Finding a screen's windows and items by objectName in tests that load QML in-process.
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

namespace testsupport {

inline QQuickWindow *findWindow(const QString &objectName)
{
    for (QWindow *w : QGuiApplication::topLevelWindows())
        if (w->objectName() == objectName)
            return qobject_cast<QQuickWindow *>(w);
    return nullptr;
}

// Items of a screen hang off their visual parents, not always their QObject parents.
inline QQuickItem *findItem(QQuickItem *item, const QString &objectName)
{
    if (!item)
        return nullptr;
    if (item->objectName() == objectName)
        return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findItem(child, objectName))
            return found;
    return nullptr;
}

} // namespace testsupport
