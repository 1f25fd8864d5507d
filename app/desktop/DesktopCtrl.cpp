/*
 * Ties the link controller to the desktop: a tray icon whose dot and tooltip show the link state,
 * a tray menu to connect, open the window or quit, desktop notices on state changes, the
 * start-on-login entry and a one-time connect on start. The constructor reads the two preferences
 * and rewrites the autostart entry. attach() then hooks the LinkCtrl's signals, builds the tray
 * and filters the root window's close events. Status, reconnect and node changes all lead to
 * showState and tryConnectOnStart, so the tray and the pending connect follow every change.
 */
#include "desktop/DesktopCtrl.h"

#include "desktop/Autostart.h"
#include "desktop/DesktopNotifier.h"
#include "ui/link/LinkCtrl.h"
#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QWindow>

#include <utility>

Q_LOGGING_CATEGORY(lcDesktop, "app.desktop")

namespace {

using State = tarnfly::Link::State;

// Preference keys. Their values are read back as text through storedOn and written as bools.
const QString kStartOnLogin = QStringLiteral("startOnLogin");
const QString kConnectOnStart = QStringLiteral("connectOnStart");
const QString kTrayHintShown = QStringLiteral("trayHintShown");

// A key with no translation comes back as written, so untranslated English still shows.
QString tr(const char *key) { return QCoreApplication::translate("DesktopCtrl", key); }

// Accepts "true" or "1" in any letter case with surrounding spaces; anything else, including an
// empty or missing preference, reads as off.
bool storedOn(const QString &text)
{
    const QString t = text.trimmed().toLower();
    return t == QLatin1String("true") || t == QLatin1String("1");
}

// The app's icon with a dot in the corner whose colour is the link's state: grey closed,
// the accent colour while opening, green when open. Drawn once per state.
QIcon stateIcon(DesktopCtrl::TrayState state)
{
    // One slot per tray state, indexed by the state's value; an empty slot is drawn on first use
    // and then reused for the rest of the process.
    static QIcon cache[3];
    QIcon &icon = cache[int(state)];
    if (!icon.isNull())
        return icon;
    const QIcon base(QStringLiteral(":/Tarnfly/assets/images/icon_128.svg"));
    for (const int size : {22, 32, 48, 64}) {
        QPixmap pixmap = base.pixmap(size, size);
        // If the SVG gives no pixmap, the dot is drawn on a transparent square so the tray still
        // shows the state.
        if (pixmap.isNull()) {
            pixmap = QPixmap(size, size);
            pixmap.fill(Qt::transparent);
        }
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = state == DesktopCtrl::TrayState::Opened    ? QColor(0x2E, 0xAD, 0x4B)
                              : state == DesktopCtrl::TrayState::Opening ? QColor(0xDC, 0x5F, 0x0D)
                                                                         : QColor(0x8A, 0x8A, 0x8A);
        // The dot is 46% of the side, in the bottom-right corner: at 22 px it is about 10.1 px
        // wide, from 11.4 to 21.5. The white outline is at least 1 px and grows with size, about
        // 2.9 px at 64.
        const qreal d = size * 0.46;
        painter.setPen(QPen(Qt::white, qMax(1.0, size / 22.0)));
        painter.setBrush(colour);
        painter.drawEllipse(QRectF(size - d - 0.5, size - d - 0.5, d, d));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QString stateText(DesktopCtrl::TrayState state)
{
    switch (state) {
    case DesktopCtrl::TrayState::Opened:
        return tr("opened");
    case DesktopCtrl::TrayState::Opening:
        return tr("opening");
    case DesktopCtrl::TrayState::Closed:
        break;
    }
    return tr("closed");
}

} // namespace

DesktopCtrl::DesktopCtrl(AppCtrl &app, QObject *parent)
    : QObject(parent), app_(app), notifier_(std::make_unique<DesktopNotifier>())
{
    startOnLogin_ = storedOn(app_.preference(kStartOnLogin));
    connectOnStart_ = storedOn(app_.preference(kConnectOnStart));
    // Pending covers this launch only; it is cleared by the first connect made here or by any move
    // of the link on its own.
    connectOnStartPending_ = connectOnStart_;
    // The entry follows the setting; the program's path is rewritten on every start, so an
    // app moved or updated still starts at login.
    const QString error = startOnLogin_ ? autostart::enable(QCoreApplication::applicationFilePath()) : QString();
    if (!error.isEmpty())
        qCWarning(lcDesktop).noquote() << "start on login: " + error;
    // The tray texts are set in code rather than through qsTr bindings, so a language change must
    // redo them.
    connect(&app_, &AppCtrl::languageChanged, this, &DesktopCtrl::retranslate);
}

DesktopCtrl::~DesktopCtrl()
{
    if (window_)
        window_->removeEventFilter(this);
}

DesktopCtrl::TrayState DesktopCtrl::trayState(State state, bool reconnecting)
{
    // Opened wins even while a reconnect is flagged.
    if (state == State::Opened)
        return TrayState::Opened;
    // Closing shows the same dot as Opening, marking a change in progress, and a reconnect does
    // too whatever the state.
    if (state == State::Opening || state == State::Closing || reconnecting)
        return TrayState::Opening;
    return TrayState::Closed;
}

bool DesktopCtrl::hasTray() const { return tray_ && tray_->isVisible(); }

void DesktopCtrl::setStartOnLogin(bool on)
{
    if (on == startOnLogin_)
        return;
    const QString error = on ? autostart::enable(QCoreApplication::applicationFilePath()) : autostart::disable();
    if (!error.isEmpty()) {
        qCWarning(lcDesktop).noquote() << "start on login: " + error;
        emit notify(QStringLiteral("Tips"), QStringLiteral("Start on login could not be changed"));
        emit startOnLoginChanged(); // the switch shows the setting as it still is
        return;
    }
    // The setting and its preference change only after the entry was written or removed, so they
    // agree with the file.
    startOnLogin_ = on;
    app_.setPreference(kStartOnLogin, on);
    emit startOnLoginChanged();
}

void DesktopCtrl::setConnectOnStart(bool on)
{
    if (on == connectOnStart_)
        return;
    connectOnStart_ = on;
    app_.setPreference(kConnectOnStart, on);
    emit connectOnStartChanged();
}

void DesktopCtrl::attach(LinkCtrl *link)
{
    // Attaching the same controller again is ignored, so its signals are not connected twice.
    if (!link || link_ == link)
        return;
    link_ = link;
    // Starts from the current state, so the first onLinkStatus compares against it and the first
    // tray icon matches the link.
    lastStatus_ = link->linkStatus();
    connect(link, &LinkCtrl::linkStatusChanged, this, &DesktopCtrl::onLinkStatus);
    // Both signals share one handler, which reads status and reconnect flag afresh each time.
    connect(link, &LinkCtrl::reconnectingChanged, this, &DesktopCtrl::onLinkStatus);
    connect(link, &LinkCtrl::currentNodeChanged, this, [this] {
        showState();
        tryConnectOnStart();
    });
    // What the window says in its notification strip, the desktop says too (the window
    // may be in the tray).
    connect(link, &LinkCtrl::notify, this, [this](const QString &title, const QString &message) {
        // Title and message arrive as English keys and are translated here for the desktop notice.
        notifier_->notify(tr(title.toUtf8().constData()), tr(message.toUtf8().constData()));
    });
    makeTray();
    // Found by objectName. If the window is not there yet, close events go unfiltered and
    // bringWindowForward searches again on each call.
    if ((window_ = rootWindow()))
        window_->installEventFilter(this);
    showState();
    tryConnectOnStart();
}

QWindow *DesktopCtrl::rootWindow() const
{
    for (QWindow *window : QGuiApplication::topLevelWindows())
        if (window->objectName() == QLatin1String("rootWindow"))
            return window;
    return nullptr;
}

void DesktopCtrl::makeTray()
{
    // The tray icon and its menu are widgets: only where the application is a
    // QApplication (the app; not the tests that run controllers alone) and the desktop
    // has a tray.
    if (tray_ || !qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        qCInfo(lcDesktop) << "no system tray on this desktop; closing the window quits";
        return;
    }
    menu_ = std::make_unique<QMenu>();
    // The texts are filled in by retranslate and showState; the objectNames let the menu items be
    // found by name.
    toggleAction_ = menu_->addAction(QString());
    toggleAction_->setObjectName(QStringLiteral("trayToggle"));
    nodeAction_ = menu_->addAction(QString());
    nodeAction_->setObjectName(QStringLiteral("trayNode"));
    // The node line only shows the current node; it cannot be clicked.
    nodeAction_->setEnabled(false);
    menu_->addSeparator();
    openAction_ = menu_->addAction(QString());
    openAction_->setObjectName(QStringLiteral("trayOpen"));
    quitAction_ = menu_->addAction(QString());
    quitAction_->setObjectName(QStringLiteral("trayQuit"));
    connect(toggleAction_, &QAction::triggered, this, [this] {
        if (link_)
            link_->touchVpn();
    });
    connect(openAction_, &QAction::triggered, this, &DesktopCtrl::bringWindowForward);
    connect(quitAction_, &QAction::triggered, this, [] { QCoreApplication::quit(); });

    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setContextMenu(menu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            bringWindowForward();
    });
    // This first icon ignores the reconnect flag; retranslate below calls showState, which sets it
    // again from the full state.
    tray_->setIcon(stateIcon(trayState(lastStatus_, false)));
    tray_->show();
    retranslate();
    emit hasTrayChanged();
}

void DesktopCtrl::retranslate()
{
    if (!tray_)
        return;
    openAction_->setText(tr("Open Tarnfly Speed"));
    quitAction_->setText(tr("Quit"));
    showState();
}

void DesktopCtrl::showState()
{
    if (!tray_ || !link_)
        return;
    const State status = link_->linkStatus();
    const bool reconnecting = link_->reconnecting();
    const TrayState state = trayState(status, reconnecting);
    tray_->setIcon(stateIcon(state));
    const NodeLink &node = link_->currentNode();
    const QString nodeName = node.nodeName.value_or(QString());
    // For example, while reconnecting to a node named N, the tip reads the app name, then
    // Reconnecting, a middle dot and N; with no node name the dot part is left off.
    QString tip = QStringLiteral("Tarnfly Speed: ") + (reconnecting ? tr("Reconnecting") : stateText(state));
    if (!nodeName.isEmpty())
        tip += QStringLiteral(" · ") + nodeName;
    tray_->setToolTip(tip);
    // The button's rule: a reconnect is stopped, an open link closed, a closed one
    // connected when there is a node.
    toggleAction_->setText(state == TrayState::Opened || reconnecting ? tr("Disconnect") : tr("Connect"));
    // Enabled while reconnecting or open, both of which it stops, or when closed with a node
    // chosen. During Opening or Closing without a reconnect it is disabled, so a change in
    // progress cannot be toggled.
    toggleAction_->setEnabled(reconnecting || status == State::Opened ||
                              (status == State::Closed && node.nodeId.has_value()));
    // With no node name the line reads the translated "Server Empty".
    nodeAction_->setText(tr("Node") + QStringLiteral(": ") + (nodeName.isEmpty() ? tr("Server Empty") : nodeName));
}

void DesktopCtrl::onLinkStatus()
{
    if (!link_)
        return;
    const State status = link_->linkStatus();
    // std::exchange hands back the previous status while storing the new one, so the notices below
    // compare before with now.
    const State before = std::exchange(lastStatus_, status);
    const bool reconnecting = link_->reconnecting();
    // True only on the first call that sees reconnecting after one that did not, so the
    // Reconnecting notice comes once per reconnect.
    const bool reconnectStarted = reconnecting && !std::exchange(lastReconnecting_, reconnecting);
    lastReconnecting_ = reconnecting;
    showState();
    const QString nodeName = link_->currentNode().nodeName.value_or(QString());
    // A reconnect start comes first. Disconnected is told only for Closing to Closed without a
    // reconnect, so a direct Opened to Closed drop or a failed Opening gives no notice.
    if (reconnectStarted) {
        notifier_->notify(tr("Reconnecting"), nodeName);
    } else if (status == State::Opened && before != State::Opened) {
        notifier_->notify(tr("Connected"), nodeName);
    } else if (status == State::Closed && before == State::Closing && !reconnecting) {
        notifier_->notify(tr("Disconnected"), nodeName);
    }
    if (status != State::Closed && status != State::Unknown)
        connectOnStartPending_ = false; // the link moved without us: nothing to do at start
    tryConnectOnStart();
}

void DesktopCtrl::tryConnectOnStart()
{
    if (!connectOnStartPending_ || !link_)
        return;
    // Stays pending until the link is Closed and a node is chosen; the currentNodeChanged hook
    // retries once a node arrives.
    if (link_->linkStatus() != State::Closed || !link_->currentNode().nodeId.has_value())
        return;
    // Cleared before touchVpn, so the status changes it causes cannot start a second connect.
    connectOnStartPending_ = false;
    qCInfo(lcDesktop) << "connect on start";
    link_->touchVpn();
}

void DesktopCtrl::bringWindowForward()
{
    // Uses the filtered window when there is one, else looks the root window up again.
    QWindow *window = window_ ? window_.data() : rootWindow();
    if (!window)
        return;
    // Clearing only the minimized flag keeps a maximized or full-screen state when the window is
    // restored.
    window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->requestActivate();
}

bool DesktopCtrl::eventFilter(QObject *watched, QEvent *event)
{
    // Kept open only when a tray is visible and the link is not idle; otherwise the close passes
    // through normally.
    if (watched == window_ && event->type() == QEvent::Close && hasTray() && link_ &&
        trayState(link_->linkStatus(), link_->reconnecting()) != TrayState::Closed) {
        // Connected: the window goes, the app and the link stay in the tray. Said once.
        event->ignore();
        window_->hide();
        // The preference is set before the notice, so the hint is shown once across launches.
        if (!storedOn(app_.preference(kTrayHintShown))) {
            app_.setPreference(kTrayHintShown, true);
            notifier_->notify(QStringLiteral("Tarnfly Speed"), tr("Tarnfly Speed keeps running in the tray while connected"));
        }
        return true;
    }
    return QObject::eventFilter(watched, event);
}

DesktopCtrl *DesktopCtrlForeign::create(QQmlEngine *, QJSEngine *)
{
    // The engine must not delete the controller, which the C++ side owns; if find gives no
    // controller, null goes to QML as is.
    DesktopCtrl *ctrl = Registry::find<DesktopCtrl>();
    if (ctrl)
        QJSEngine::setObjectOwnership(ctrl, QJSEngine::CppOwnership);
    return ctrl;
}
