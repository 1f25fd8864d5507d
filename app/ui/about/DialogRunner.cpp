#include "ui/about/DialogRunner.h"

#include <QCoro/QCoroSignal>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>

Q_LOGGING_CATEGORY(lcDialogRunner, "app.ui.dialog")

namespace {

// One closing per dialog: Popup's closed() carries no arguments, so it is relayed through
// this object's signal, which a coroutine can await.
class CloseWatch : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void done();
};

QQuickWindow *firstWindow(QQmlApplicationEngine *engine)
{
    for (QObject *root : engine->rootObjects())
        if (auto *window = qobject_cast<QQuickWindow *>(root))
            return window;
    return nullptr;
}

} // namespace

DialogRunner::DialogRunner(QQmlApplicationEngine *engine, QObject *parent) : QObject(parent), engine_(engine) {}

QCoro::Task<bool> DialogRunner::show(QString file, QVariantMap properties)
{
    QQuickWindow *window = engine_ ? firstWindow(engine_) : nullptr;
    if (!window) {
        qCInfo(lcDialogRunner).noquote() << "no window to show " + file + " in";
        co_return false;
    }
    QQmlComponent component(engine_, QUrl(QStringLiteral("qrc:/Tarnfly/") + file));
    // Qt 6.4 crashes when asked to make an object of a component that did not load.
    if (!component.isReady()) {
        qCCritical(lcDialogRunner).noquote() << file + " not made: " + component.errorString();
        co_return false;
    }
    QObject *dialog = component.createWithInitialProperties(properties, engine_->rootContext());
    if (!dialog) {
        qCCritical(lcDialogRunner).noquote() << file + " not made: " + component.errorString();
        co_return false;
    }
    // The popup places itself in the window's overlay; it only needs an item of the
    // window as its first parent and an owner that goes with the window.
    dialog->setParent(window);
    dialog->setProperty("parent", QVariant::fromValue(window->contentItem()));
    QPointer<QObject> guard(dialog);

    // The watch outlives the dialog, so a dialog that goes with its window also ends the wait.
    auto *watch = new CloseWatch(this);
    QObject::connect(dialog, SIGNAL(closed()), watch, SIGNAL(done()));
    QObject::connect(dialog, &QObject::destroyed, watch, &CloseWatch::done);
    QMetaObject::invokeMethod(dialog, "open");
    const bool shown = dialog->property("visible").toBool();
    if (shown) {
        Q_EMIT opened(dialog);
        co_await qCoro(watch, &CloseWatch::done);
    } else {
        qCCritical(lcDialogRunner).noquote() << file + " did not open";
    }
    watch->deleteLater();
    if (guard)
        guard->deleteLater();
    Q_EMIT closed();
    co_return shown;
}

UpdateCtrl::UpdaterDialog DialogRunner::updaterDialog()
{
    QPointer<DialogRunner> self(this);
    return [self](VersionInfo current, VersionInfo offered) -> QCoro::Task<void> {
        if (!self)
            co_return;
        // The offer is a courtesy: a start goes on without it (the reason is logged).
        (void)co_await self->show(QStringLiteral("ui/about/UpdaterDialog.qml"), updaterProperties(current, offered));
    };
}

QVariantMap DialogRunner::updaterProperties(const VersionInfo &current, const VersionInfo &offered)
{
    return {
        {QStringLiteral("currentName"), current.versionName.value_or(QString())},
        {QStringLiteral("currentCode"), current.versionCode.value_or(QString())},
        {QStringLiteral("newName"), offered.versionName.value_or(QString())},
        {QStringLiteral("newCode"), offered.versionCode.value_or(QString())},
        {QStringLiteral("url"), offered.url.value_or(QString())},
        {QStringLiteral("required"), offered.isRequired()},
    };
}

#include "DialogRunner.moc"
