#include "ui/welcome/UpdateCtrl.h"

#include "api/http/HttpUtils.h"
#include "api/http/UpdateHelper.h"
#include "config/PlatformConfig.h"
#include "ui/main/AppCtrl.h"
#include "utils/Registry.h"
#include "utils/FileUtils.h"

#include <QFile>
#include <QLoggingCategory>

#include <system_error>

Q_LOGGING_CATEGORY(lcUpdateCtrl, "app.updatectrl")

UpdateCtrl::UpdateCtrl(AppCtrl &app, QObject *parent)
    : QObject(parent), app_(app)
{
}

VersionInfo UpdateCtrl::currentVersion() const
{
    if (currentVersion_)
        return *currentVersion_;
    VersionInfo running;
    const PlatformConfig &platform = PlatformConfig::instance();
    if (platform.hasVersion()) {
        running.versionName = platform.versionName();
        running.versionCode = platform.versionCode();
    } else {
        running.versionName = QStringLiteral(TARNFLY_VERSION_NAME);
        running.versionCode = QStringLiteral(TARNFLY_BUILD_NUMBER);
    }
    return running;
}

QString UpdateCtrl::supportPath() const
{
    if (supportPath_)
        return *supportPath_;
    return app_.supportPath();
}

QCoro::Task<void> UpdateCtrl::checkUpdate()
{
    const auto offered = co_await UpdateHelper::getNewVersion();
    if (!offered) {
        qCDebug(lcUpdateCtrl).noquote() << offered.error();
        co_return;
    }
    qCDebug(lcUpdateCtrl).noquote() << QStringLiteral("version info:")
            + QString::fromStdString(offered->toJson().dump(-1, ' ', false, Json::error_handler_t::replace));

    const VersionInfo running = currentVersion();
    const auto newer = VersionInfo::isNewer(running, offered.value());
    if (!newer) {
        qCDebug(lcUpdateCtrl).noquote() << newer.error();
        co_return;
    }
    if (!newer.value())
        co_return;

    if (!hasNewVersion_) {
        hasNewVersion_ = true;
        Q_EMIT hasNewVersionChanged();
    }
    if (!updaterDialog_) {
        qCInfo(lcUpdateCtrl) << "no updater dialog installed yet; the upgrade offer is only logged";
        co_return;
    }
    co_await updaterDialog_(running, offered.value());
}

void UpdateCtrl::startCheckUpdate()
{
    [](UpdateCtrl *self) -> QCoro::Task<void> {
        co_await self->checkUpdate();
        Q_EMIT self->checkUpdateFinished();
    }(this);
}

Result<QString> UpdateCtrl::aclPath(const AclFileInfo &entry) const
{
    return FileUtils::childPath(supportPath(), entry.fileName.value_or(QString()));
}

QCoro::Task<QList<AclFileInfo>> UpdateCtrl::checkAcls()
{
    QList<AclFileInfo> stale;
    const auto list = co_await UpdateHelper::getAclList();
    if (!list) {
        qCDebug(lcUpdateCtrl).noquote() << list.error();
        co_return stale;
    }
    for (const AclFileInfo &entry : list.value()) {
        const auto path = aclPath(entry);
        if (!path) {
            // Never read (or later write) outside the support directory. The entry stays
            // in the list so that the connect fails at updateAcl instead of running with
            // a rule file the service meant to replace.
            qCCritical(lcUpdateCtrl).noquote() << "rule file entry refused:" << path.error();
            stale.append(entry);
            continue;
        }
        const auto crc = FileUtils::crc32(path.value());
        if (!crc) {
            qCDebug(lcUpdateCtrl).noquote() << crc.error();
            co_return stale;
        }
        qCInfo(lcUpdateCtrl).noquote() << path.value() + QLatin1Char(',') + crc.value();
        if (!entry.checksum || *entry.checksum != crc.value())
            stale.append(entry);
    }
    co_return stale;
}

QCoro::Task<Result<bool>> UpdateCtrl::updateAcl(AclFileInfo entry)
{
    const auto path = aclPath(entry);
    if (!path) {
        qCCritical(lcUpdateCtrl).noquote() << "rule file not downloaded:" << path.error();
        co_return Result<bool>::failure(path.error());
    }
    if (!entry.url || entry.url->isEmpty()) {
        qCCritical(lcUpdateCtrl).noquote() << "rule file without address:" << *entry.fileName;
        co_return Result<bool>::failure(QStringLiteral("download file exception"));
    }

    // A rule file decides what bypasses the tunnel: only the file the list vouches for
    // is installed. Without a checksum there is nothing to vouch with.
    if (!entry.checksum) {
        qCCritical(lcUpdateCtrl).noquote() << "rule file without checksum not installed:" << *entry.fileName;
        co_return Result<bool>::failure(QStringLiteral("download file exception"));
    }

    // The transport writes beside the target, checks the CRC-32 and renames over it only
    // when the whole file has arrived and matches: a reader sees the old copy or the new
    // one, never a mix, and a failed or mismatching download leaves the old copy in place.
    // (Named before the co_await: g++ 12 destroys a temporary there twice.)
    const HttpUtils::DownloadCheck check{entry.checksum};
    const auto done = co_await HttpUtils::downloadFile(*entry.url, path.value(), check);
    if (!done)
        co_return done;
    co_return Result<bool>::success(true);
}

UpdateCtrl *UpdateCtrlForeign::create(QQmlEngine *, QJSEngine *)
{
    UpdateCtrl *ctrl = Registry::find<UpdateCtrl>();
    if (ctrl)
        QJSEngine::setObjectOwnership(ctrl, QJSEngine::CppOwnership);
    return ctrl;
}
