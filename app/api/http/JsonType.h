#pragma once

// The JSON value type of the whole app: key order kept, strict types, exact 64-bit
// integers. Records include only this (and Result.h), so decoders build without the
// network stack (fuzz targets compile them on their own).

#include "tarnfly/JsonDepth.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

using Json = nlohmann::ordered_json;

// No record we read nests more than a handful of levels; 64 leaves ample room.
inline constexpr int kMaxJsonDepth = 64;

// Whether the JSON text's arrays and objects nest at most `maxDepth` deep (see
// tarnfly/JsonDepth.h).
inline bool jsonDepthWithin(std::string_view text, int maxDepth = kMaxJsonDepth)
{
    return tarnfly::jsonDepthWithin(text, maxDepth);
}

// The one parser for text from outside (answers, datagrams, stored values, decrypted
// node parameters): a discarded value when the text is not JSON or nests deeper than
// kMaxJsonDepth. Never throws.
inline Json parseJsonBounded(std::string_view text)
{
    if (!jsonDepthWithin(text))
        return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

inline Json parseJsonBounded(const char *begin, const char *end)
{
    return parseJsonBounded(std::string_view(begin, std::size_t(end - begin)));
}
