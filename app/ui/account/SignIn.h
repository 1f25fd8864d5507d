#pragma once

#include "api/http/model/Session.h"
#include "utils/Result.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QString>

#include <functional>

class AppCtrl;
class LoginCtrl;
class RegisterCtrl;

// What the login and the register dialog share: ask the account service, show the
// progress and the outcome in the loading overlay, and on success hand the session and
// the typed account to the application controller. Nothing is stored on failure.
namespace signin {

using Call = std::function<QCoro::Task<Result<Session>>(QString email, QString password)>;

struct Texts {
    QString progress;    // shown with the mask while the service answers
    QString success;     // shown after, without the mask
    bool successAsInfo;  // the information icon instead of the tick
};

// A server's refusal can carry any text: the overlay shows this much of it.
inline constexpr qsizetype kMaxShownError = 300;

// Runs one sign-in. Touches nothing but `app` and the overlay after the service answers,
// so the dialog that started it may be gone by then.
QCoro::Task<bool> run(AppCtrl &app, Call call, QString email, QString password, Texts texts);

// The dialogs wait 1 s after a success before they close; tests shrink it.
int closeDelayMs();
void setCloseDelayMsForTests(int ms);

} // namespace signin

// Makes a dialog's controller when the dialog is built and keeps it registered while the
// dialog is open. A QML singleton cannot do this: the engine keeps the first instance it
// was given for good, and these controllers come and go with their dialogs.
class SignInCtrls : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_DISABLE_COPY_MOVE(SignInCtrls)

public:
    explicit SignInCtrls(AppCtrl &app, QObject *parent = nullptr) : QObject(parent), app_(app) {}
    static SignInCtrls *create(QQmlEngine *, QJSEngine *);

    // A new controller, registered in place of any earlier one of its type.
    Q_INVOKABLE LoginCtrl *makeLogin();
    Q_INVOKABLE RegisterCtrl *makeRegister();
    // Takes the dialog's controller out of the registry (deleted once the event loop is
    // back); a controller that is no longer the registered one is left alone.
    Q_INVOKABLE void release(QObject *ctrl);

private:
    AppCtrl &app_;
};
