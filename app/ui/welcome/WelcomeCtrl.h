#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QString>

#include <functional>

class AppCtrl;
class UpdateCtrl;

// Runs the start checks while the welcome screen is shown: the login key (or a guest
// session), the agreement on the first run, the version check; then the main window
// takes the welcome screen's place for good. A failed run shows the error view, whose
// retry runs everything again from the login key on.
class WelcomeCtrl : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WelcomeCtrl)
    // The progress or failure text, as a translation key: the screen looks it up, so a
    // language change reaches it too.
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY failedChanged)
    // True once the main window has replaced the welcome screen.
    Q_PROPERTY(bool done READ done NOTIFY doneChanged)

public:
    // Shows the agreement as a modal dialog; completes with true once it has closed, with
    // false at once when it could not be shown.
    using AgreementDialog = std::function<QCoro::Task<bool>()>;
    // Replaces the welcome screen with the main window; false when it could not.
    using ShowMain = std::function<bool()>;

    // Both controllers must outlive this one.
    WelcomeCtrl(AppCtrl &app, UpdateCtrl &update, QObject *parent = nullptr);

    QString message() const { return message_; }
    bool failed() const { return failed_; }
    bool done() const { return done_; }

    // Returns at once; the checks start after a zero delay, so the root is on screen
    // first. A call while a run is under way or after the main window is shown does
    // nothing: the app signs in once per run of the checks.
    Q_INVOKABLE void check();
    // The checks themselves, for a caller that waits for them.
    QCoro::Task<void> checkTask();

    // Set by the user interface before the first check runs. A check that reaches a
    // step whose hook is missing fails (the error view), rather than skipping it.
    void setAgreementDialog(AgreementDialog dialog) { agreementDialog_ = std::move(dialog); }
    void setShowMain(ShowMain showMain) { showMain_ = std::move(showMain); }

Q_SIGNALS:
    void messageChanged();
    void failedChanged();
    void doneChanged();
    // One run of the checks has ended, either way (tests and benchmarks wait for it).
    void checkFinished();

private:
    void setMessage(const QString &message);
    void setFailed(bool failed);

    AppCtrl &app_;
    UpdateCtrl &update_;
    AgreementDialog agreementDialog_;
    ShowMain showMain_;
    QString message_;
    bool failed_ = false;
    bool done_ = false;
    bool running_ = false;
};

// QML reaches the one WelcomeCtrl of the registry.
struct WelcomeCtrlForeign {
    Q_GADGET
    QML_FOREIGN(WelcomeCtrl)
    QML_NAMED_ELEMENT(WelcomeCtrl)
    QML_SINGLETON
public:
    static WelcomeCtrl *create(QQmlEngine *, QJSEngine *);
};
