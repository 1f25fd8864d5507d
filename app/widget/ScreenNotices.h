#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QTimer>

// The loading overlay's state, one per process so that a dialog's QML and a controller's
// C++ show the same overlay. LoadingOverlay.qml draws it: a progress message with a
// spinner over a dark mask that takes every click and key, or an outcome message
// (success, information, error) that goes after 2 s and leaves the screen usable, unless
// it is shown with the mask (a refused login keeps the user reading its reason).
// Texts are shown as given: callers pass them translated.
class Loading : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_DISABLE_COPY_MOVE(Loading)
    Q_PROPERTY(Kind kind READ kind NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool active READ active NOTIFY changed)
    Q_PROPERTY(bool blocking READ blocking NOTIFY changed)

public:
    enum class Kind { None, Progress, Success, Info, Error };
    Q_ENUM(Kind)

    static constexpr int kOutcomeMs = 2000;

    static Loading &instance();
    static Loading *create(QQmlEngine *, QJSEngine *);

    Kind kind() const { return kind_; }
    QString message() const { return message_; }
    bool active() const { return kind_ != Kind::None; }
    bool blocking() const { return kind_ == Kind::Progress || masked_; }

    // Stays until an outcome or dismiss() replaces it.
    Q_INVOKABLE void showProgress(const QString &message);
    Q_INVOKABLE void showSuccess(const QString &message) { showOutcome(Kind::Success, message); }
    Q_INVOKABLE void showInfo(const QString &message) { showOutcome(Kind::Info, message); }
    Q_INVOKABLE void showError(const QString &message, bool masked = false)
    {
        showOutcome(Kind::Error, message, masked);
    }
    Q_INVOKABLE void dismiss();

    // Tests shrink the 2 s an outcome stays rather than wait it out.
    void setOutcomeMsForTests(int ms) { outcomeMs_ = ms; }

Q_SIGNALS:
    void changed();

private:
    Loading();
    void set(Kind kind, const QString &message, bool masked = false);
    void showOutcome(Kind kind, const QString &message, bool masked = false);

    Kind kind_ = Kind::None;
    bool masked_ = false;
    QString message_;
    int outcomeMs_ = kOutcomeMs;
    QTimer outcomeTimer_;
};

// The transient notification: a title and a text in a corner of the window for a few
// seconds. Both are translation keys (as LinkCtrl's notify sends them), looked up when
// shown, so an open notification follows a language change. A newer one replaces it.
class Toast : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_DISABLE_COPY_MOVE(Toast)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool active READ active NOTIFY changed)

public:
    static constexpr int kShownMs = 3000;

    static Toast &instance();
    static Toast *create(QQmlEngine *, QJSEngine *);

    QString title() const { return title_; }
    QString message() const { return message_; }
    bool active() const { return active_; }

    Q_INVOKABLE void show(const QString &title, const QString &message);
    Q_INVOKABLE void hide();

    void setShownMsForTests(int ms) { shownMs_ = ms; }

Q_SIGNALS:
    void changed();

private:
    Toast();

    QString title_, message_;
    bool active_ = false;
    int shownMs_ = kShownMs;
    QTimer timer_;
};
