#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QString>

class AppCtrl;

// The login dialog's controller: signs in with an e-mail account and shows how it went
// in the loading overlay. Holds no data; made with its dialog (SignInCtrls).
class LoginCtrl : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made with its dialog by SignInCtrls")
    Q_DISABLE_COPY_MOVE(LoginCtrl)
    // How long the dialog stays after a success, with the success message on it.
    Q_PROPERTY(int closeDelayMs READ closeDelayMs CONSTANT)

public:
    explicit LoginCtrl(AppCtrl &app, QObject *parent = nullptr);

    // True when the service accepted the account: then it is the session and the stored
    // account. False otherwise, with the reason on the overlay; never fails.
    QCoro::Task<bool> login(QString email, QString password);
    // The same for the dialog: `finished` tells how it went.
    Q_INVOKABLE void startLogin(const QString &email, const QString &password);

    int closeDelayMs() const;

Q_SIGNALS:
    void finished(bool ok);

private:
    AppCtrl &app_;
};
