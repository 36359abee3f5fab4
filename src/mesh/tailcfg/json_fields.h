// Optional fields of the control protocol's JSON objects. A missing field
// and a null one read alike, as the server's encoder writes either; a field
// of the wrong type reads as absent.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kiv::mesh::json_fields {

// The field's value, or nullptr when it is missing or null.
const nlohmann::json* Field(const nlohmann::json& obj, const char* key);
// The string, or "" when it is missing or not a string.
std::string Str(const nlohmann::json& obj, const char* key);
// True only for a JSON true.
bool Bool(const nlohmann::json& obj, const char* key);

}  // namespace kiv::mesh::json_fields
