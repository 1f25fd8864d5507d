#pragma once

// What a user sees of a window's texts, checked as a reader would: every Text and Label
// on screen shows its whole text (nothing elided, nothing cut by a clipping parent or the
// window's edge) and no two texts are drawn over each other. A text cut by a scrolling
// view is fine while that view shows its scroll bar. What lies under a modal dialog is
// covered by it and not looked at; the transient notification, which takes no input,
// must not lie over a control the user may need.

#include <QQuickWindow>
#include <QString>
#include <QStringList>

namespace testsupport {

// One line per fault, naming the item (objectName, else its text) and what is wrong;
// empty when the window reads well.
QStringList screenFitFaults(QQuickWindow *window);

} // namespace testsupport
