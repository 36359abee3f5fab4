/*
 * Reads optional fields out of one JSON object through json::Lookup, under two policies. Field,
 * Str and Bool go through Get, which turns everything but a found value into nullptr, so their
 * callers cannot tell a wrong kind from a missing key. Int does its own lookup and keeps those
 * failures apart.
 */
#include "mesh/tailcfg/json_fields.h"

#include <nlohmann/json.hpp>

#include "common/json_read.h"

namespace kiv::mesh::json_fields {

namespace {

// Keys match exactly; a value of the wrong kind reads as absent.
constexpr json::Rules kRules{.keys = json::KeyMatch::kExact, .wrong_kind_is_absent = true};

const nlohmann::json* Get(const nlohmann::json& obj, const char* key, json::Kind kind) {
  const nlohmann::json* v = nullptr;
  return json::Lookup(obj, key, kRules, kind, &v) == json::Found::kValue ? v : nullptr;
}

}  // namespace

const nlohmann::json* Field(const nlohmann::json& obj, const char* key) { return Get(obj, key, json::Kind::kAny); }

std::string Str(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = Get(obj, key, json::Kind::kString);
  return v ? v->get<std::string>() : std::string();
}

bool Bool(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = Get(obj, key, json::Kind::kBool);
  return v && v->get<bool>();
}

Result<int64_t> Int(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = nullptr;
  // Default Rules instead of kRules keep a wrong kind distinct from an absent field: a missing ID
  // reads as 0, while the string "7" is an error.
  switch (json::Lookup(obj, key, json::Rules{}, json::Kind::kInt64, &v)) {
    case json::Found::kAbsent:
      return int64_t{0};
    case json::Found::kValue:
      return v->get<int64_t>();
    case json::Found::kOutOfRange:
      return Error::New(std::string(key) + " out of range");
    case json::Found::kWrongKind:
      break;
  }
  return Error::New(std::string(key) + " is not an integer");
}

}  // namespace kiv::mesh::json_fields
