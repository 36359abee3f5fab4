#include "webui/json_body.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace kiv::webui {

namespace {

enum class FieldKind { Integer, Boolean };

// Walks the first JSON value of a body and picks out one field of the
// top-level object. Type mismatches are remembered, not fatal, so a syntax
// error later in the value is still found, as a full decode would.
class FieldReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  FieldReader(std::string_view key, FieldKind kind) : key_(key), kind_(kind) {}

  bool null() override { return true; }
  bool boolean(bool val) override {
    if (Scalar(kind_ == FieldKind::Boolean)) boolean_ = val, have_boolean_ = true;
    return true;
  }
  bool number_integer(number_integer_t val) override {
    if (Scalar(kind_ == FieldKind::Integer)) integer_ = val, have_integer_ = true;
    return true;
  }
  bool number_unsigned(number_unsigned_t val) override {
    bool fits = val <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (Scalar(kind_ == FieldKind::Integer && fits)) integer_ = static_cast<int64_t>(val), have_integer_ = true;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override {
    Scalar(false);
    return true;
  }
  bool string(string_t&) override {
    Scalar(false);
    return true;
  }
  bool binary(binary_t&) override {
    Scalar(false);
    return true;
  }
  bool start_object(std::size_t) override {
    if (!stack_.empty()) Scalar(false);
    stack_.push_back(true);
    return true;
  }
  bool key(string_t& val) override {
    if (stack_.size() == 1) matches_ = KeyMatches(val, key_);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Scalar(false);
    stack_.push_back(false);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool type_error() const { return type_error_; }
  bool have_integer() const { return have_integer_; }
  bool have_boolean() const { return have_boolean_; }
  int64_t integer() const { return integer_; }
  bool boolean_value() const { return boolean_; }

 private:
  // Called for every value that is not an object (and for nested objects).
  // True when this value is the field's and fits it.
  bool Scalar(bool fits) {
    if (stack_.empty()) {
      // The top-level value must be an object (or null, handled by null()).
      type_error_ = true;
      return false;
    }
    if (stack_.size() == 1 && stack_.front() && matches_) {
      if (!fits) type_error_ = true;
      return fits;
    }
    return false;
  }

  std::string_view key_;
  FieldKind kind_;
  std::vector<bool> stack_;  // true for an object, false for an array
  bool matches_ = false;     // the last key of the top-level object is the field's
  bool type_error_ = false;
  bool have_integer_ = false, have_boolean_ = false;
  int64_t integer_ = 0;
  bool boolean_ = false;
};

bool ReadField(std::string_view body, FieldReader& reader) {
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return ok && !reader.type_error();
}

// Decodes one UTF-8 sequence at s[i]; returns its length and the code point,
// or length 1 and -1 for an invalid byte.
size_t DecodeRune(std::string_view s, size_t i, int32_t* rune) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  *rune = -1;
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t n;
  int32_t r, min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 1;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 1;
  *rune = r;
  return n;
}

}  // namespace

bool KeyMatches(std::string_view json_key, std::string_view field) {
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  size_t i = 0, f = 0;
  while (i < json_key.size() && f < field.size()) {
    int32_t rune;
    size_t n = DecodeRune(json_key, i, &rune);
    char folded;
    if (rune >= 0 && rune < 0x80) {
      folded = upper(static_cast<char>(rune));
    } else if (rune == 0x017F) {
      folded = 'S';
    } else if (rune == 0x0131) {
      folded = 'I';
    } else {
      return false;
    }
    if (folded != upper(field[f])) return false;
    i += n;
    ++f;
  }
  return i == json_key.size() && f == field.size();
}

bool DecodeIntegerField(std::string_view body, std::string_view key, int64_t* out) {
  FieldReader reader(key, FieldKind::Integer);
  if (!ReadField(body, reader)) return false;
  if (reader.have_integer()) *out = reader.integer();
  return true;
}

bool DecodeBooleanField(std::string_view body, std::string_view key, bool* out) {
  FieldReader reader(key, FieldKind::Boolean);
  if (!ReadField(body, reader)) return false;
  if (reader.have_boolean()) *out = reader.boolean_value();
  return true;
}

}  // namespace kiv::webui
