/*
 * Decodes and encodes the version record the server announces, and compares two records by build
 * number. fromJson requires an object, then reads the five fields in turn with the recordjson
 * readers; toJson writes the same five keys back. buildNumber turns the code text into an integer,
 * and isNewer calls it on both records before comparing.
 */
#include "api/http/model/VersionInfo.h"

Result<VersionInfo> VersionInfo::fromJson(const Json &json)
{
    if (auto object = recordjson::requireObject(json, "version info"); !object)
        return Result<VersionInfo>::failure(object.error());
    VersionInfo info;
    QString error;
    // The || chain stops at the first reader that fails, leaving its reason in `error`, so a
    // failure names one field and the later fields are not read.
    if (!recordjson::readText(json, "version_name", info.versionName, error)
        || !recordjson::readText(json, "version_code", info.versionCode, error)
        || !recordjson::readInt(json, "update_type", info.updateType, error)
        || !recordjson::readText(json, "message", info.message, error)
        || !recordjson::readText(json, "url", info.url, error))
        return Result<VersionInfo>::failure(error);
    return Result<VersionInfo>::success(std::move(info));
}

Json VersionInfo::toJson() const
{
    Json json = Json::object();
    json["version_name"] = recordjson::text(versionName);
    json["version_code"] = recordjson::text(versionCode);
    json["update_type"] = recordjson::integer(updateType);
    json["message"] = recordjson::text(message);
    json["url"] = recordjson::text(url);
    return json;
}

Result<qint64> VersionInfo::buildNumber() const
{
    if (!versionCode)
        return Result<qint64>::failure(QStringLiteral("version_code is missing"));
    const QString &code = *versionCode;
    // 18 digits always fit in 64 bits; a longer code is not a build number.
    if (code.isEmpty() || code.size() > 18)
        return Result<qint64>::failure(QStringLiteral("version_code is not a decimal integer: \"%1\"").arg(code));
    qint64 value = 0;
    // Digits accumulate left to right: "12" gives 0*10+1 = 1, then 1*10+2 = 12. With at most 18
    // digits the largest value is eighteen nines, below 2^63 (about 9.22e18), so the
    // multiplication cannot overflow.
    for (const QChar c : code) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return Result<qint64>::failure(
                QStringLiteral("version_code is not a decimal integer: \"%1\"").arg(code));
        value = value * 10 + (c.unicode() - '0');
    }
    return Result<qint64>::success(value);
}

Result<bool> VersionInfo::isNewer(const VersionInfo &running, const VersionInfo &offered)
{
    const auto mine = running.buildNumber();
    if (!mine)
        return Result<bool>::failure(QStringLiteral("running build: ") + mine.error());
    const auto theirs = offered.buildNumber();
    if (!theirs)
        return Result<bool>::failure(QStringLiteral("offered build: ") + theirs.error());
    // Equal builds give false; only a strictly higher offered build counts as newer.
    return Result<bool>::success(mine.value() < theirs.value());
}
