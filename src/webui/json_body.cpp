/*
 * Reads one typed field out of a JSON body. Both public decoders go through DecodeField, which
 * fixes how keys match, and write *out only after a successful read gave a non-null value.
 */
#include "webui/json_body.h"

#include "common/json_read.h"

namespace kiv::webui {

namespace {

bool DecodeField(std::string_view body, std::string_view key, json::Kind kind, json::Value* out) {
  // The reader's result tests true on failure, hence the negation.
  return !json::ReadFieldOfFirstValue(body, key, json::KeyMatch::kFoldUpper, kind, out);
}

}  // namespace

bool KeyMatches(std::string_view json_key, std::string_view field) {
  return json::KeyMatches(json_key, field, json::KeyMatch::kFoldUpper);
}

bool DecodeIntegerField(std::string_view body, std::string_view key, int64_t* out) {
  json::Value v;
  if (!DecodeField(body, key, json::Kind::kInt64, &v)) return false;
  if (!v.is_null()) *out = v.get<int64_t>();
  return true;
}

bool DecodeBooleanField(std::string_view body, std::string_view key, bool* out) {
  json::Value v;
  if (!DecodeField(body, key, json::Kind::kBool, &v)) return false;
  if (!v.is_null()) *out = v.get<bool>();
  return true;
}

}  // namespace kiv::webui
