#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>

// What the screens ask of the host application: open a page in the default browser,
// quit, and where the provider's web site is. Screens reach these through this
// singleton rather than through C++ globals, so each screen can be loaded on its own.
class Host : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_DISABLE_COPY_MOVE(Host)
    Q_PROPERTY(QString webBase READ webBase CONSTANT)

public:
    explicit Host(QObject *parent = nullptr);

    // The web site's base address of the settings, without a trailing "/".
    QString webBase() const { return webBase_; }

    // Whether `url` may go to the browser: an absolute http or https address with a
    // host. Anything else (empty, a file, a custom scheme) never leaves the app.
    static bool isWebAddress(const QString &url);

    // Asks the host to open the page; false, and nothing sent, when the address is not
    // a web address. The host's answer is not awaited: a browser that does not open is
    // the host's to report.
    Q_INVOKABLE bool openUrl(const QString &url);
    // Asks the host to quit. If it does not, the screen stays as it was.
    Q_INVOKABLE void exitApp();

private:
    QString webBase_;
};

class AppCtrl;

// The agreement's acceptance, stored so that later starts skip the dialog.
class Agreement : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_DISABLE_COPY_MOVE(Agreement)

public:
    explicit Agreement(AppCtrl *app, QObject *parent = nullptr) : QObject(parent), app_(app) {}
    static Agreement *create(QQmlEngine *, QJSEngine *);

    // Clears the first-run flag of the application controller.
    Q_INVOKABLE void accept();

private:
    AppCtrl *app_;
};
