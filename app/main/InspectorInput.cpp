#include "main/InspectorInput.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QQuickWindow>

namespace inspector {
namespace {

// Whether a modal window keeps input from `window`, as the platform's input path decides:
// an application-modal window blocks every window but itself and those it parents; a
// window-modal one only the windows it sits above.
bool blocked(QWindow *window)
{
    QWindow *modal = QGuiApplication::modalWindow();
    if (!modal || modal == window)
        return false;
    const auto above = [](QWindow *w) { return w->transientParent() ? w->transientParent() : w->parent(); };
    for (QWindow *w = window; w; w = above(w))
        if (w == modal)
            return false;
    if (modal->modality() == Qt::WindowModal) {
        for (QWindow *w = above(modal); w; w = above(w))
            if (w == window)
                return true;
        return false;
    }
    return true;
}

// Input events carry increasing times, as a device's do: handlers that measure a press
// (a long press, a drag's speed) read them.
ulong now()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return ulong(clock.elapsed()) + 1;
}

void sendKey(QQuickWindow *window, QEvent::Type type, Qt::Key key, const QString &text)
{
    QKeyEvent event(type, key, Qt::NoModifier, text);
    event.setTimestamp(now());
    QCoreApplication::sendEvent(window, &event);
}

} // namespace

void click(QQuickWindow *window, QPoint at)
{
    if (!window || blocked(window))
        return;
    const QPointF local(at);
    const QPointF global = window->mapToGlobal(local);
    // The press may close the window (a dialog's last button): then nothing is released on it.
    const QPointer<QQuickWindow> still(window);
    QMouseEvent press(QEvent::MouseButtonPress, local, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    press.setTimestamp(now());
    QCoreApplication::sendEvent(window, &press);
    if (!still)
        return;
    QMouseEvent release(QEvent::MouseButtonRelease, local, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    release.setTimestamp(now());
    QCoreApplication::sendEvent(window, &release);
}

void type(QQuickWindow *window, const QString &text)
{
    const QPointer<QQuickWindow> target(window);
    for (qsizetype i = 0; i < text.size() && target && !blocked(target); ++i) {
        const qsizetype n = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QString ch = text.mid(i, n);
        i += n - 1;
        Qt::Key key = Qt::Key_unknown;
        QString typed = ch;
        if (ch == QLatin1String("\n")) {
            key = Qt::Key_Return;
            typed = QStringLiteral("\r");
        } else if (ch == QLatin1String("\t")) {
            key = Qt::Key_Tab;
        } else if (ch == QLatin1String("\b")) {
            key = Qt::Key_Backspace;
        } else if (ch.size() == 1 && ch.at(0).unicode() < 0x80 && ch.at(0).isLetterOrNumber()) {
            key = Qt::Key(ch.at(0).toUpper().unicode());
        } else if (ch == QLatin1String(" ")) {
            key = Qt::Key_Space;
        }
        sendKey(target, QEvent::KeyPress, key, typed);
        if (target)
            sendKey(target, QEvent::KeyRelease, key, typed);
    }
}

} // namespace inspector
