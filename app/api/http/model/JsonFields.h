#pragma once

// Small readers and writers for the optional fields of the API's records. A missing key
// and a JSON null both read as absent; a value of the wrong type is a decoding failure
// (named in `problem`), never a guess.

#include "api/http/JsonType.h"
#include "utils/Result.h"

#include <QString>

#include <cstdint>
#include <limits>
#include <optional>

namespace jsonfields {

inline bool readText(const Json &object, const char *key, std::optional<QString> &out, QString &problem)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_string()) {
        problem = QStringLiteral("\"%1\" is not a text").arg(QLatin1String(key));
        return false;
    }
    out = QString::fromStdString(it->get_ref<const std::string &>());
    return true;
}

inline bool readInt(const Json &object, const char *key, std::optional<qint64> &out, QString &problem)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        out.reset();
        return true;
    }
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<qint64>::max())) {
            problem = QStringLiteral("\"%1\" is out of range").arg(QLatin1String(key));
            return false;
        }
        out = qint64(u);
        return true;
    }
    if (!it->is_number_integer()) {
        problem = QStringLiteral("\"%1\" is not an integer").arg(QLatin1String(key));
        return false;
    }
    out = it->get<qint64>();
    return true;
}

inline void writeText(Json &object, const char *key, const std::optional<QString> &value)
{
    if (value)
        object[key] = value->toStdString();
}

inline void writeInt(Json &object, const char *key, const std::optional<qint64> &value)
{
    if (value)
        object[key] = *value;
}

} // namespace jsonfields
