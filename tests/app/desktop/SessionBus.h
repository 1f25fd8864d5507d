#pragma once

// A desktop session of the test's own for the app under test: a private dbus-daemon as its
// session bus, an X server (Xvfb) as its display, and on that bus the two desktop services
// the app talks to, played by this test process: the tray host's StatusNotifierWatcher
// (which a panel such as KDE's or an AppIndicator extension provides) and the freedesktop
// notification service. Each records what the app sent, so tests read the tray icon and
// the notifications where a desktop would.
#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>

namespace desktoptest {

// org.kde.StatusNotifierWatcher as a panel provides it.
class Watcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return items_; }
    // The bus name of each registered item (a path alone is completed with the sender).
    QStringList services;

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &service);
    void RegisterStatusNotifierHost(const QString &) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();

private:
    QStringList items_;
};

struct Notification {
    QString appName, summary, body;
    uint replaces = 0;
};

// org.freedesktop.Notifications.
class Notifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QList<Notification> received;

public Q_SLOTS:
    uint Notify(const QString &appName, uint replacesId, const QString &icon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout);
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
    void CloseNotification(uint) {}
    QString GetServerInformation(QString &vendor, QString &version, QString &protocolVersion);

private:
    uint next_ = 1;
};

class Session {
public:
    struct Options {
        bool tray = true;          // a panel with a tray runs
        bool notifications = true; // a notification service runs
    };
    explicit Session(const Options &options);
    ~Session();

    // Why the session could not be made; empty when it runs.
    QString error() const { return error_; }
    QString busAddress() const { return busAddress_; }
    QString display() const { return display_; }
    QDBusConnection bus() const;

    Watcher watcher;
    Notifications notifications;

    // The tray icon's properties (org.kde.StatusNotifierItem) of the one item registered.
    QVariant itemProperty(const QString &name) const;
    // Its tool tip's title and text, joined by a new line.
    QString toolTip() const;
    // The colour of the icon's pixel at (x, y) as fractions of the largest picture's size.
    QColor iconPixel(double x, double y) const;
    // The labels of the item's menu by their id (com.canonical.dbusmenu).
    QList<QPair<int, QString>> menu() const;
    // Clicks a menu entry as the panel does; false when no entry has that label.
    bool clickMenu(const QString &label) const;

private:
    QTemporaryDir dir_;
    QProcess bus_, x_;
    QString busAddress_, display_, error_, connectionName_;
};

} // namespace desktoptest
