#include "mesh/tailcfg/json_fields.h"

#include <nlohmann/json.hpp>

namespace kiv::mesh::json_fields {

const nlohmann::json* Field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Str(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = Field(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool Bool(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = Field(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace kiv::mesh::json_fields
