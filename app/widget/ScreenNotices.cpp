/*
 * Implements the two notice singletons shared by QML and C++. Each one is a function-local static,
 * handed to QML with C++ ownership. Its timer is stopped by a post routine when the application
 * exits. Loading dismisses an outcome when its single-shot timer fires. Toast hides itself the
 * same way.
 */
#include "widget/ScreenNotices.h"

#include <QCoreApplication>

namespace {

// The one instance outlives every engine: QML must not delete it with its engine.
template <typename T>
T *forQml(T &instance)
{
    QJSEngine::setObjectOwnership(&instance, QJSEngine::CppOwnership);
    return &instance;
}

} // namespace

Loading::Loading()
{
    outcomeTimer_.setSingleShot(true);
    connect(&outcomeTimer_, &QTimer::timeout, this, &Loading::dismiss);
}

Loading &Loading::instance()
{
    static Loading loading;
    // The instance outlives the application object: its timer must not run past it.
    static const bool stopAtExit = (qAddPostRoutine([] { instance().outcomeTimer_.stop(); }), true);
    (void)stopAtExit;
    return loading;
}

Loading *Loading::create(QQmlEngine *, QJSEngine *) { return forQml(instance()); }

void Loading::set(Kind kind, const QString &message, bool masked)
{
    // Unchanged state emits nothing, so repeating an outcome only restarts its timer.
    if (kind == kind_ && message == message_ && masked == masked_)
        return;
    kind_ = kind;
    message_ = message;
    masked_ = masked;
    Q_EMIT changed();
}

void Loading::showProgress(const QString &message)
{
    // Stopping the timer first keeps an earlier outcome's timer from dismissing this progress
    // message.
    outcomeTimer_.stop();
    set(Kind::Progress, message);
}

void Loading::showOutcome(Kind kind, const QString &message, bool masked)
{
    set(kind, message, masked);
    outcomeTimer_.start(outcomeMs_);
}

void Loading::dismiss()
{
    outcomeTimer_.stop();
    set(Kind::None, QString());
}

Toast::Toast()
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &Toast::hide);
}

Toast &Toast::instance()
{
    static Toast toast;
    static const bool stopAtExit = (qAddPostRoutine([] { instance().timer_.stop(); }), true);
    (void)stopAtExit;
    return toast;
}

Toast *Toast::create(QQmlEngine *, QJSEngine *) { return forQml(instance()); }

void Toast::show(const QString &title, const QString &message)
{
    title_ = title;
    message_ = message;
    active_ = true;
    // Every show restarts the full display time and emits, even with identical texts.
    timer_.start(shownMs_);
    Q_EMIT changed();
}

void Toast::hide()
{
    timer_.stop();
    if (!active_)
        return;
    active_ = false;
    Q_EMIT changed();
}
