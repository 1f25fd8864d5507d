#pragma once

#include <QObject>
#include <QQmlEngine>

class AccountCtrl;
class HelpCtrl;
class LinkCtrl;

// The controllers the main window brings into the run: those of the link, help and
// account pages. Made once, on the first main window, and kept in the registry until
// the process ends, so a window rebuilt for a language change finds the same ones.
class MainAppControllers : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_DISABLE_COPY_MOVE(MainAppControllers)
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)

public:
    explicit MainAppControllers(QObject *parent = nullptr) : QObject(parent) {}
    static MainAppControllers *create(QQmlEngine *, QJSEngine *) { return new MainAppControllers; }

    // Creates and registers what is missing; false (and logged) when the start-up
    // controllers they are made from are not there.
    Q_INVOKABLE bool ensure();
    bool ready() const;

    // The same for C++ callers.
    static LinkCtrl *ensureLink();
    static HelpCtrl *ensureHelp();
    static AccountCtrl *ensureAccount();

Q_SIGNALS:
    void readyChanged();
};
