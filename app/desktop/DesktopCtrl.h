#pragma once

// The app's life on the desktop beside its window: the tray icon with the link state and
// its menu, keeping the app in the tray when the window is closed while connected, the
// desktop notifications for the link, start on login and connect on start.
#include <tarnfly/LinkState.h>

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>

#include <memory>

class AppCtrl;
class LinkCtrl;
class DesktopNotifier;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QWindow;

class DesktopCtrl : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DesktopCtrl)
    // Both off until the user switches them on.
    Q_PROPERTY(bool startOnLogin READ startOnLogin WRITE setStartOnLogin NOTIFY startOnLoginChanged)
    Q_PROPERTY(bool connectOnStart READ connectOnStart WRITE setConnectOnStart NOTIFY connectOnStartChanged)
    // Whether the desktop shows our tray icon (a desktop without a tray has none).
    Q_PROPERTY(bool hasTray READ hasTray NOTIFY hasTrayChanged)

public:
    // The tray's picture of the link.
    enum class TrayState { Closed, Opening, Opened };
    Q_ENUM(TrayState)

    // Reads the settings and brings the autostart entry in line with them. The
    // controller must outlive this one.
    explicit DesktopCtrl(AppCtrl &app, QObject *parent = nullptr);
    ~DesktopCtrl() override;

    // Follows the link controller once the main window has made it: the tray, the
    // notifications and connect on start start here.
    void attach(LinkCtrl *link);

    bool startOnLogin() const { return startOnLogin_; }
    void setStartOnLogin(bool on);
    bool connectOnStart() const { return connectOnStart_; }
    void setConnectOnStart(bool on);
    bool hasTray() const;

    // The link as the tray shows it: a reconnect waiting between attempts is on its way.
    static TrayState trayState(tarnfly::Link::State state, bool reconnecting);

Q_SIGNALS:
    void startOnLoginChanged();
    void connectOnStartChanged();
    void hasTrayChanged();
    // A transient notification in the window; title and message are translation keys.
    void notify(const QString &title, const QString &message);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void makeTray();
    void retranslate();
    void showState();
    void onLinkStatus();
    void tryConnectOnStart();
    void bringWindowForward();
    QWindow *rootWindow() const;

    AppCtrl &app_;
    QPointer<LinkCtrl> link_;
    std::unique_ptr<DesktopNotifier> notifier_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QMenu> menu_;
    QAction *toggleAction_ = nullptr;
    QAction *nodeAction_ = nullptr;
    QAction *openAction_ = nullptr;
    QAction *quitAction_ = nullptr;
    QPointer<QWindow> window_;
    tarnfly::Link::State lastStatus_ = tarnfly::Link::State::Unknown;
    bool lastReconnecting_ = false;
    bool startOnLogin_ = false;
    bool connectOnStart_ = false;
    bool connectOnStartPending_ = false;
};

struct DesktopCtrlForeign {
    Q_GADGET
    QML_FOREIGN(DesktopCtrl)
    QML_NAMED_ELEMENT(DesktopCtrl)
    QML_SINGLETON
public:
    static DesktopCtrl *create(QQmlEngine *, QJSEngine *);
};
