#pragma once

#include "api/http/model/VersionInfo.h"
#include "ui/welcome/UpdateCtrl.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QString>
#include <QVariantMap>

// Opens the app's dialogs over the engine's window and lets a flow wait until they close.
class DialogRunner : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DialogRunner)

public:
    explicit DialogRunner(QQmlApplicationEngine *engine, QObject *parent = nullptr);

    // Shows the dialog of `file` (below the module's folder, "ui/about/UpdaterDialog.qml")
    // with `properties` set, and completes with true once it has closed. Without a window
    // to show it in, or when it cannot be made or opened, completes at once with false
    // and logs why: a flow that must not go on without the dialog says so on screen.
    QCoro::Task<bool> show(QString file, QVariantMap properties);

    // The updater dialog for UpdateCtrl: both records, the offered record's address and
    // whether the upgrade is required.
    UpdateCtrl::UpdaterDialog updaterDialog();
    static QVariantMap updaterProperties(const VersionInfo &current, const VersionInfo &offered);

Q_SIGNALS:
    // The dialog shown last has closed (for tests and for the flow that waits).
    void closed();
    // A dialog is on screen.
    void opened(QObject *dialog);

private:
    QPointer<QQmlApplicationEngine> engine_;
};
