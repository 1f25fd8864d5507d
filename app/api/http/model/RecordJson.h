#pragma once

#include "api/http/JsonType.h"
#include "utils/Result.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <limits>
#include <type_traits>
#include <optional>

// The API's records share one rule per field: a missing key or null leaves the field
// absent, a value of another JSON type fails the whole record. These helpers keep that
// rule in one place so that every record reads the same way.
namespace recordjson {

inline QString typeError(const char *key, const char *expected, const Json &value)
{
    return QStringLiteral("\"%1\": expected %2, got %3")
        .arg(QLatin1String(key), QLatin1String(expected), QLatin1String(value.type_name()));
}

// Reads a text field. On a wrong type, sets `error` and returns false.
inline bool readText(const Json &object, const char *key, std::optional<QString> &out, QString &error)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_string()) {
        error = typeError(key, "string", *it);
        return false;
    }
    out = QString::fromStdString(it->get_ref<const std::string &>());
    return true;
}

// Reads an integer field into `int` or `qint64`. Floating-point numbers (even 4.0) are
// not integers, and a number outside the target's range is refused rather than wrapped.
template <typename Int>
inline bool readInt(const Json &object, const char *key, std::optional<Int> &out, QString &error)
{
    static_assert(std::is_same_v<Int, int> || std::is_same_v<Int, qint64>);
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_number_integer()) {
        error = typeError(key, "integer", *it);
        return false;
    }
    const bool fits = it->is_number_unsigned()
        ? it->template get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())
        : it->template get<std::int64_t>() >= std::numeric_limits<Int>::min()
            && it->template get<std::int64_t>() <= std::numeric_limits<Int>::max();
    if (!fits) {
        error = QStringLiteral("\"%1\": integer out of range").arg(QLatin1String(key));
        return false;
    }
    out = static_cast<Int>(it->is_number_unsigned() ? qint64(it->template get<std::uint64_t>())
                                                    : it->template get<std::int64_t>());
    return true;
}

// Writers for records whose encoding leaves absent fields out instead of writing null.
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

inline Json text(const std::optional<QString> &value)
{
    return value ? Json(value->toStdString()) : Json(nullptr);
}

inline Json integer(const std::optional<int> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

inline Result<bool> requireObject(const Json &json, const char *record)
{
    if (!json.is_object())
        return Result<bool>::failure(QStringLiteral("%1: expected object, got %2")
                                         .arg(QLatin1String(record), QLatin1String(json.type_name())));
    return Result<bool>::success(true);
}

// Decodes a JSON array element by element with T::fromJson; the first element that does
// not decode fails the whole list (no partial lists), and its position is named.
template <typename T>
Result<QList<T>> listFromJson(const Json &json, const char *record)
{
    if (!json.is_array())
        return Result<QList<T>>::failure(QStringLiteral("%1 list: expected array, got %2")
                                             .arg(QLatin1String(record), QLatin1String(json.type_name())));
    QList<T> list;
    list.reserve(static_cast<qsizetype>(json.size()));
    qsizetype index = 0;
    for (const Json &element : json) {
        auto item = T::fromJson(element);
        if (!item)
            return Result<QList<T>>::failure(QStringLiteral("%1[%2]: %3")
                                                 .arg(QLatin1String(record)).arg(index).arg(item.error()));
        list.append(std::move(item).value());
        ++index;
    }
    return Result<QList<T>>::success(std::move(list));
}

} // namespace recordjson
