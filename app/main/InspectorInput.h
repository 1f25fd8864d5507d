#pragma once

#include <QPoint>
#include <QString>

class QQuickWindow;

// A user's clicks and key presses for the testing inspector, as ordinary Qt input events
// delivered to the window, so a modal dialog or an item drawn above takes them as it
// would from a mouse or a keyboard. A window that an application-modal window blocks
// gets nothing, as under a real pointer.
namespace inspector {

// A left press and release at `at`, in the window's coordinates.
void click(QQuickWindow *window, QPoint at);
// Each character (a surrogate pair as one) as a key press and release to the focus item;
// "\n" is Return, "\t" Tab, "\b" Backspace.
void type(QQuickWindow *window, const QString &text);

} // namespace inspector
