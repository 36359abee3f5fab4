// Optional fields of the control protocol's JSON objects, read by the
// common JSON reader with exact keys. A missing field and a null one read
// alike, as the server's encoder writes either; a field of the wrong type
// reads as absent, except where an integer is read.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace kiv::mesh::json_fields {

// The field's value, or nullptr when it is missing or null.
const nlohmann::json* Field(const nlohmann::json& obj, const char* key);
// The string, or "" when it is missing or not a string.
std::string Str(const nlohmann::json& obj, const char* key);
// True only for a JSON true.
bool Bool(const nlohmann::json& obj, const char* key);
// The integer, 0 when missing; "KEY is not an integer" for another kind and
// "KEY out of range" beyond 64 signed bits.
Result<int64_t> Int(const nlohmann::json& obj, const char* key);

}  // namespace kiv::mesh::json_fields
