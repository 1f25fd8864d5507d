#pragma once

#include "config/Sentence.h"
#include "api/http/model/NodeLink.h"
#include "api/http/model/Session.h"

#include <QCoro/QCoroTask>
#include <QLocale>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariantMap>
#include <QQmlEngine>

#include <memory>

// The session as screens read it. The key stays on this side: a screen only needs to know
// whether there is one. Field names as the service writes them, so a binding reads like
// the record ("session.user_type").
class SessionView {
    Q_GADGET
    QML_VALUE_TYPE(sessionView)
    Q_PROPERTY(QString email MEMBER email)
    Q_PROPERTY(int user_type MEMBER user_type)
    Q_PROPERTY(bool has_key MEMBER has_key)

public:
    static SessionView of(const Session &session);

    QString email;      // empty when absent
    int user_type = 0;  // absent reads as a guest's 0
    bool has_key = false;

    bool operator==(const SessionView &) const = default;
};

// The remembered account as the login form reads it (empty texts when nothing is stored).
class StoredAccount {
    Q_GADGET
    QML_VALUE_TYPE(storedAccount)
    Q_PROPERTY(QString email MEMBER email)
    Q_PROPERTY(QString password MEMBER password)

public:
    QString email;
    QString password;
};

// The application controller: owns the login session, the language, the support
// directory and the preferences store, and is the only code that reads and writes
// the app's persisted state. It keeps the HTTP transport's common parameters in step.
class AppCtrl : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppCtrl)
    Q_PROPERTY(SessionView session READ sessionView NOTIFY sessionChanged)
    Q_PROPERTY(bool hasLogin READ hasLogin NOTIFY sessionChanged)
    Q_PROPERTY(QString language READ language NOTIFY languageChanged)
    Q_PROPERTY(QString localeName READ localeName NOTIFY languageChanged)
    // Non-empty when the preferences store was malformed or cannot be saved: what the
    // user should know, for the welcome screen to show.
    Q_PROPERTY(QString storeWarning READ storeWarning NOTIFY storeWarningChanged)
    // Why start-up stopped, when init gave false, in the language of the translator when
    // it is read (the start error window reads it once the language is set).
    Q_PROPERTY(QString startError READ startError NOTIFY startErrorChanged)
    // Whether connecting points the desktop's proxy at the tunnel (and disconnecting puts
    // the user's back). On unless the user switched it off; kept in the preferences.
    Q_PROPERTY(bool systemProxy READ systemProxy WRITE setSystemProxy NOTIFY systemProxyChanged)
    // How the link reaches programs: "system_proxy" (the desktop's proxy, as above) or
    // "whole_machine" (every program, through the privileged helper); and whether the kill
    // switch keeps the machine off the network when the tunnel dies (whole machine only).
    // Kept in the preferences; the next connect carries them.
    Q_PROPERTY(QString linkReach READ linkReach WRITE setLinkReach NOTIFY systemProxyChanged)
    Q_PROPERTY(bool killSwitch READ killSwitch WRITE setKillSwitch NOTIFY systemProxyChanged)

public:
    // `storeDir` holds the preferences file and `supportDir` is the application-support
    // directory; empty means the platform's own locations.
    explicit AppCtrl(QString storeDir = {}, QString supportDir = {}, QObject *parent = nullptr);
    ~AppCtrl() override;

    // Opens the store, finds the support directory, restores the session, chooses the
    // language and sets the common request parameters. False, with startError saying
    // why, when the store key is unusable or the support directory cannot be had
    // (start-up then reports it and stops). A store that cannot be read whole or cannot
    // be saved does not stop it: storeWarning says so.
    QCoro::Task<bool> init();

    const Session &session() const { return session_; }
    SessionView sessionView() const { return SessionView::of(session_); }
    QString language() const { return language_; }
    QString supportPath() const { return supportPath_; }
    bool hasPreferences() const { return preferences_ != nullptr; }
    QString storeWarning() const { return storeWarning_; }
    QString startError() const { return startProblem_.translated(); }

    // English (US) for "en", Chinese for "zh", English (US) for anything else.
    static QLocale localeFor(const QString &languageCode);
    QLocale getLocale() const { return localeFor(language_); }
    QString localeName() const { return getLocale().name(); }

    Q_INVOKABLE void updateLanguage(const QString &code);
    void loginSuccess(const Session &session);
    bool hasLogin() const;
    QCoro::Task<bool> checkLoginKey();
    QCoro::Task<void> logout();
    // The settings page's "OK": the guest shows at once, the guest sign-in runs on
    // without anyone waiting for it.
    Q_INVOKABLE void startLogout() { (void)logout(); }

    void saveAccountInfo(const QString &email, const QString &password);
    QVariantMap readAccount() const;
    // The same for the login form, typed.
    Q_INVOKABLE StoredAccount readAccountForForm() const;

    // The node the link page starts with. Reading gives a node with every field absent
    // (latency 0) when none is stored or the stored text cannot be read.
    void saveDefaultNode(const NodeLink &node);
    NodeLink readDefaultNode() const;

    bool systemProxy() const { return systemProxy_; }
    void setSystemProxy(bool on);
    QString linkReach() const { return wholeMachine_ ? QStringLiteral("whole_machine") : QStringLiteral("system_proxy"); }
    void setLinkReach(const QString &reach);
    bool killSwitch() const { return killSwitch_; }
    void setKillSwitch(bool on);

    bool firstRun() const;
    void setFirstRun();

    // A preference of another controller, by key: the store is this one's.
    QString preference(const QString &key) const { return readText(key); }
    void setPreference(const QString &key, const QVariant &value) { writeValue(key, value); }

Q_SIGNALS:
    void sessionChanged();
    void languageChanged();
    void storeWarningChanged();
    void startErrorChanged();
    void systemProxyChanged();

protected:
    // Steps of init and of the start check; tests reach them through a subclass.
    QString _uuid();
    QCoro::Task<bool> _guestLogin();

private:
    void addStoreWarning(const QString &warning);
    bool fail(const Sentence &why);
    void setSession(const Session &session);
    void _initLanguage();
    void _initHttpParameters();
    void _initSystemProxy();
    QString readText(const QString &key) const;
    void writeValue(const QString &key, const QVariant &value);

    QString storeDir_;
    QString supportDir_;
    Session session_;
    QString language_ = QStringLiteral("en");
    QString supportPath_ = QStringLiteral("./");
    QString storeWarning_;
    Sentence startProblem_;
    bool systemProxy_ = true;
    bool wholeMachine_ = false;
    bool killSwitch_ = false;
    std::unique_ptr<QSettings> preferences_;
};

// QML reaches the one AppCtrl of the registry.
struct AppCtrlForeign {
    Q_GADGET
    QML_FOREIGN(AppCtrl)
    QML_NAMED_ELEMENT(AppCtrl)
    QML_SINGLETON
public:
    static AppCtrl *create(QQmlEngine *, QJSEngine *);
};
