#pragma once

// Finding a screen's windows and items by objectName in tests that load QML in-process.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include "TestSupport.h"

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

// Popups live in the window's overlay, beside the content: search from the window's root item.
inline QQuickItem *findInWindow(QQuickWindow *window, const QString &objectName)
{
    QQuickItem *content = window->contentItem();
    return findItem(content->parentItem() ? content->parentItem() : content, objectName);
}

// Saves what the window shows as <build>/screenshots/<name>.png; false when nothing could
// be grabbed or written.
inline bool saveScreenshot(QQuickWindow *window, const QString &name)
{
    const QString shots = QDir(buildDir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(shots);
    const QImage image = window->grabWindow();
    return !image.isNull() && image.save(QDir(shots).filePath(name + QStringLiteral(".png")));
}

} // namespace testsupport
