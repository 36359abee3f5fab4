#include "common/json_read.h"

#include <fmt/format.h>

#include <sstream>

#include "common/equal_fold.h"

namespace kiv::json {

namespace {

// The value stored under key, or nullptr when absent or null.
Result<const Value*> Find(const Value& obj, std::string_view key, KeyMatch match) {
  if (obj.is_null()) return static_cast<const Value*>(nullptr);
  if (!obj.is_object()) return Error::New(fmt::format("json: cannot read {} from a {}", key, obj.type_name()));
  const Value* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool same = match == KeyMatch::Exact ? it.key() == key : EqualFold(it.key(), key);
    if (same) found = &it.value();
  }
  if (found && found->is_null()) found = nullptr;
  return found;
}

Error KindError(std::string_view key, const Value& v, std::string_view want) {
  return Error::New(fmt::format("json: cannot read {} {} into {}", v.type_name(), key, want));
}

}  // namespace

Result<Value> ParseFirst(std::string_view text) {
  try {
    // Reading from a stream stops after the first complete value.
    std::istringstream in{std::string(text)};
    Value v;
    in >> v;
    return v;
  } catch (const nlohmann::json::exception& e) {
    return Error::New(fmt::format("json: {}", e.what()));
  }
}

Result<Value> ParseWhole(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error::New(fmt::format("json: {}", e.what()));
  }
}

Error ExpectObject(const Value& v) {
  if (v.is_null() || v.is_object()) return {};
  return Error::New(fmt::format("json: cannot read a {} as an object", v.type_name()));
}

Error ReadString(const Value& obj, std::string_view key, KeyMatch match, std::string* out) {
  auto f = Find(obj, key, match);
  if (!f) return f.error();
  if (!*f) return {};
  if (!(*f)->is_string()) return KindError(key, **f, "string");
  *out = (*f)->get<std::string>();
  return {};
}

Error ReadBool(const Value& obj, std::string_view key, KeyMatch match, bool* out) {
  auto f = Find(obj, key, match);
  if (!f) return f.error();
  if (!*f) return {};
  if (!(*f)->is_boolean()) return KindError(key, **f, "bool");
  *out = (*f)->get<bool>();
  return {};
}

Error ReadArray(const Value& obj, std::string_view key, KeyMatch match, std::vector<const Value*>* out) {
  auto f = Find(obj, key, match);
  if (!f) return f.error();
  out->clear();
  if (!*f) return {};
  if (!(*f)->is_array()) return KindError(key, **f, "array");
  for (const auto& el : **f) out->push_back(&el);
  return {};
}

Error ReadStringArray(const Value& obj, std::string_view key, KeyMatch match, std::vector<std::string>* out) {
  std::vector<const Value*> items;
  if (Error e = ReadArray(obj, key, match, &items)) return e;
  out->clear();
  for (const Value* el : items) {
    if (el->is_null()) {
      out->emplace_back();
    } else if (el->is_string()) {
      out->push_back(el->get<std::string>());
    } else {
      return KindError(key, *el, "string");
    }
  }
  return {};
}

}  // namespace kiv::json
