#pragma once

// The JSON value type of the whole app: key order kept, strict types, exact 64-bit
// integers. Records include only this (and Result.h), so decoders build without the
// network stack (fuzz targets compile them on their own).

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;
