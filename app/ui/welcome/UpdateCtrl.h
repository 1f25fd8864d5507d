#pragma once

#include "api/http/model/AclFileInfo.h"
#include "api/http/model/VersionInfo.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QQmlEngine>
#include <QString>

#include <functional>
#include <optional>

class AppCtrl;

// The two checks against the service: is there a newer build (then the updater dialog
// is shown), and which rule files in the support directory are missing or stale by
// their CRC-32. Neither check fails to its caller; both log and carry on.
class UpdateCtrl : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdateCtrl)
    Q_PROPERTY(bool hasNewVersion READ hasNewVersion NOTIFY hasNewVersionChanged)

public:
    // Shows the updater dialog for the running and the offered build; the task completes
    // when the dialog has been closed.
    using UpdaterDialog = std::function<QCoro::Task<void>(VersionInfo current, VersionInfo offered)>;

    // Rule files live in `app`'s support directory; it must outlive this controller.
    explicit UpdateCtrl(AppCtrl &app, QObject *parent = nullptr);

    bool hasNewVersion() const { return hasNewVersion_; }

    // Asks for the newest build; when it is higher than the running one, sets
    // hasNewVersion and waits for the updater dialog to close.
    QCoro::Task<void> checkUpdate();
    // For QML, which cannot await: runs checkUpdate and emits checkUpdateFinished.
    Q_INVOKABLE void startCheckUpdate();

    // The listed rule files whose local copy is missing or differs, in the service's
    // order. An entry whose file name is unsafe is listed too (it can never be current);
    // updateAcl then refuses it, which fails the connect as a failed download does.
    QCoro::Task<QList<AclFileInfo>> checkAcls();

    // Fetches one listed rule file into the support directory. The name is checked
    // first (never a path outside the directory), the address must be https, and the
    // file is downloaded beside its place and renamed over it only when complete and its
    // CRC-32 equals the entry's checksum, so a broken or swapped download leaves the
    // previous copy as it was. Use this, not a bare download, for entries of checkAcls.
    QCoro::Task<Result<bool>> updateAcl(AclFileInfo entry);

    // Where an entry's rule file lives: the support directory and its file name, or a
    // failure when the name would lead outside the directory.
    Result<QString> aclPath(const AclFileInfo &entry) const;

    // The updater dialog, set by the user interface. Until it is set, the dialog step
    // completes at once (and says so in the log).
    void setUpdaterDialog(UpdaterDialog dialog) { updaterDialog_ = std::move(dialog); }
    // The running build: the installed version that start-up read (PlatformConfig), or
    // the build's own version before that.
    VersionInfo currentVersion() const;
    // The application-support directory where the rule files live: AppCtrl's.
    QString supportPath() const;

Q_SIGNALS:
    void hasNewVersionChanged();
    void checkUpdateFinished();

protected:
    // Tests stand in another running build or folder through a subclass; a value set
    // here wins.
    void setCurrentVersion(VersionInfo version) { currentVersion_ = std::move(version); }
    void setSupportPath(QString path) { supportPath_ = std::move(path); }

private:
    AppCtrl &app_;
    bool hasNewVersion_ = false;
    std::optional<VersionInfo> currentVersion_;
    std::optional<QString> supportPath_;
    UpdaterDialog updaterDialog_;
};

// QML reaches the one UpdateCtrl of the registry.
struct UpdateCtrlForeign {
    Q_GADGET
    QML_FOREIGN(UpdateCtrl)
    QML_NAMED_ELEMENT(UpdateCtrl)
    QML_SINGLETON
public:
    static UpdateCtrl *create(QQmlEngine *, QJSEngine *);
};
