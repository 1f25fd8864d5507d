#pragma once

#include "api/http/HttpUtils.h"
#include "api/http/model/AclFileInfo.h"
#include "api/http/model/VersionInfo.h"

#include <QList>

// The update and rule-file service: the newest build and the list of rule files.
class UpdateHelper {
public:
    // POST "/v1/?op=versioncheck".
    static QCoro::Task<Result<VersionInfo>> getNewVersion();
    // POST "/v1/?op=acl": the rule files in the service's order.
    static QCoro::Task<Result<QList<AclFileInfo>>> getAclList();
};
