#pragma once

// Desktop notifications through the freedesktop notification service on the session bus.
// Where no service runs (no session bus, no daemon) a notification is dropped without a
// word to the user: the window and the tray already show the state, this is a courtesy.
#include <QObject>
#include <QString>

class DesktopNotifier final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DesktopNotifier)
public:
    explicit DesktopNotifier(QObject *parent = nullptr);

    // Shows summary and body; each new one replaces the previous one of this app, so a
    // run of reconnect attempts does not pile up on the screen.
    void notify(const QString &summary, const QString &body);

    static const QString kService; // "org.freedesktop.Notifications"

private:
    uint lastId_ = 0;
};
