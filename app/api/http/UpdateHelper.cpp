/*
 * Two POST queries to the update service. Each fails on a transport error or an empty "data"
 * before decoding the answer into a VersionInfo or a list of AclFileInfo.
 */
#include "api/http/UpdateHelper.h"

QCoro::Task<Result<VersionInfo>> UpdateHelper::getNewVersion()
{
    const QString path = QStringLiteral("/v1/?op=versioncheck");
    const auto data = co_await HttpUtils::post(path);
    if (!data)
        co_return Result<VersionInfo>::failure(data.error());
    if (!data.value())
        co_return Result<VersionInfo>::failure(QStringLiteral("version info: no data"));
    co_return VersionInfo::fromJson(*data.value());
}

QCoro::Task<Result<QList<AclFileInfo>>> UpdateHelper::getAclList()
{
    const QString path = QStringLiteral("/v1/?op=acl");
    const auto data = co_await HttpUtils::post(path);
    if (!data)
        co_return Result<QList<AclFileInfo>>::failure(data.error());
    if (!data.value())
        co_return Result<QList<AclFileInfo>>::failure(QStringLiteral("acl list: no data"));
    // The list decodes all-or-nothing: one bad rule-file entry fails the whole call.
    co_return AclFileInfo::listFromJson(*data.value());
}
