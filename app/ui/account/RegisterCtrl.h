#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QString>

class AppCtrl;

// The register dialog's controller: makes a new e-mail account, signs it in and shows how
// it went in the loading overlay. Holds no data; made with its dialog (SignInCtrls).
// (The service's name for this, "register", is a reserved word in C++.)
class RegisterCtrl : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made with its dialog by SignInCtrls")
    Q_DISABLE_COPY_MOVE(RegisterCtrl)
    // How long the dialog stays after a success, with the success message on it.
    Q_PROPERTY(int closeDelayMs READ closeDelayMs CONSTANT)

public:
    explicit RegisterCtrl(AppCtrl &app, QObject *parent = nullptr);

    // True when the service made the account: then it is the session and the stored
    // account. False otherwise, with the reason on the overlay; never fails.
    QCoro::Task<bool> registerAccount(QString email, QString password);
    // The same for the dialog: `finished` tells how it went.
    Q_INVOKABLE void startRegister(const QString &email, const QString &password);

    int closeDelayMs() const;

Q_SIGNALS:
    void finished(bool ok);

private:
    AppCtrl &app_;
};
