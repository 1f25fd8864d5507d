/*
 * Sends each desktop notification as an asynchronous Notify call on the session bus and remembers
 * the id the service returns. The next call passes that id so the new notification replaces the
 * old one. lastId_ is the only state shared between calls, and only the reply handler writes it.
 * If two notifications leave before the first reply comes back, both carry the same older id.
 */
#include "desktop/DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusMessage>
#include <QLoggingCategory>
#include <QVariantMap>

Q_LOGGING_CATEGORY(lcNotifier, "app.desktop.notifier")

const QString DesktopNotifier::kService = QStringLiteral("org.freedesktop.Notifications");

DesktopNotifier::DesktopNotifier(QObject *parent) : QObject(parent) {}

void DesktopNotifier::notify(const QString &summary, const QString &body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qCDebug(lcNotifier) << "no session bus; notification dropped:" << summary;
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/Notifications"),
                                                       kService, QStringLiteral("Notify"));
    // Arguments in the order of the Notify method: app name, the id to replace (0 before any
    // reply, so the service makes a new one), icon, summary, body, no actions, a desktop-entry
    // hint, and -1 for the service's default timeout.
    call << QStringLiteral("Tarnfly Speed") << lastId_ << QStringLiteral("tarnfly-speed") << summary << body
         << QStringList() << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("tarnfly-speed")}}
         << int(-1);
    // Not started on demand: a desktop without a notification service stays silent rather
    // than having one launched for us.
    call.setAutoStartService(false);
    // Asynchronous, so notify never blocks the event loop; parented to this, so a watcher still
    // waiting goes with the notifier.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        // On an error lastId_ stays as it was, and the next notification still names the previous
        // one.
        QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError())
            qCDebug(lcNotifier) << "notification not shown:" << reply.error().message();
        else
            lastId_ = reply.value();
        // deleteLater rather than delete, because this runs inside the watcher's own finished
        // signal.
        watcher->deleteLater();
    });
}
