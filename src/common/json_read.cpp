/*
 * Parses JSON text and reads single fields out of it, turning the library's exceptions into Error
 * values. For a parsed document the Read functions go through Field to Lookup, which finds the key
 * and judges its value with Check. ReadFieldOfFirstValue builds no document: it feeds the text to
 * a FieldReader, which applies KeyMatches and Check to the parser's events as they arrive.
 * Pointers handed out by Lookup and ReadArray lead into the caller's document, so they hold only
 * while it lives unchanged.
 */
#include "common/json_read.h"

#include <fmt/format.h>

#include <limits>
#include <sstream>

#include "common/equal_fold.h"

namespace kiv::json {

namespace {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kInt64:
      return "int64";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    case Kind::kAny:
      return "value";
  }
  return "value";
}

// Also used for an integer out of range, where the library's type name gives "json: cannot read
// number x into int64" for a key x.
Error KindError(std::string_view key, const Value& v, std::string_view want) {
  return Error::New(fmt::format("json: cannot read {} {} into {}", v.type_name(), key, want));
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
  // Continuation bytes (0x80 to 0xBF) and the leads 0xC0, 0xC1 and 0xF5 upward end in the last
  // branch, as no valid sequence starts with them.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  // Must come before the loop, which reads up to s[i + n - 1]; a sequence cut off by the end
  // counts as an invalid byte.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 1;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and code points past U+10FFFF. E0 80 80 decodes to 0, below
  // the 0x800 a three-byte form must reach, while C5 BF gives (5 << 6) | 0x3F = 0x17F and passes.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 1;
  *rune = r;
  return n;
}

bool UpperMatches(std::string_view json_key, std::string_view field) {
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
      // Also taken for an invalid byte, whose rune is -1.
      return false;
    }
    if (folded != upper(field[f])) return false;
    // The key advances by the bytes of its rune, the field by one: U+017F takes two bytes of the
    // key against the single "s" of the field.
    i += n;
    ++f;
  }
  // Both must end together, so neither "siz" nor "sizes" matches "size".
  return i == json_key.size() && f == field.size();
}

// Walks the first JSON value of a text and picks out one field of the
// top-level object. Values of the wrong kind are remembered, not fatal, so a
// syntax error later in the value is still found, as a full decode would.
class FieldReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Keeps a view of the field's name, whose storage must outlive the reader.
  FieldReader(std::string_view field, KeyMatch match, Kind kind) : field_(field), match_(match), kind_(kind) {}

  // A null leaves an earlier find alone: {"a":1,"a":null} still yields 1.
  bool null() override { return true; }
  bool boolean(bool val) override { return Take([&] { return Value(val); }); }
  bool number_integer(number_integer_t val) override { return Take([&] { return Value(val); }); }
  bool number_unsigned(number_unsigned_t val) override { return Take([&] { return Value(val); }); }
  bool number_float(number_float_t val, const string_t&) override { return Take([&] { return Value(val); }); }
  bool string(string_t& val) override { return Take([&] { return Value(val); }); }
  bool binary(binary_t&) override { return Take([] { return Value::binary(std::vector<std::uint8_t>{}); }); }
  bool start_object(std::size_t) override {
    // The top-level object skips Take, which reports a wrong kind while the stack is empty. A
    // nested one is taken before the push, while the stack still shows its parent's depth.
    if (!stack_.empty()) Take([] { return Value::object(); });
    stack_.push_back(true);
    return true;
  }
  bool key(string_t& val) override {
    // Deeper keys leave matches_ as it is; the next top-level key sets it anew.
    if (stack_.size() == 1) matches_ = KeyMatches(val, field_, match_);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Take([] { return Value::array(); });
    stack_.push_back(false);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntax_ = Error::New(fmt::format("json: {}", e.what()));
    // False stops the parser and becomes the result of sax_parse.
    return false;
  }

  // A syntax error outranks a wrong kind met earlier in the text.
  Error error() const { return syntax_ ? syntax_ : kind_error_; }
  const Value& found() const { return found_; }

 private:
  // Called for every value that is not null, the top-level object excepted;
  // an empty container stands in for a nested object or array. Only a value
  // at the field's place (or at the top level) is made.
  template <class Make>
  bool Take(Make make) {
    if (stack_.empty()) {
      // The top-level value must be an object (or null, handled by null()).
      if (!kind_error_) kind_error_ = Error::New(fmt::format("json: cannot read a {} as an object", make().type_name()));
      return true;
    }
    // Depth one with an object at the bottom means a direct member. In {"a":{"a":1}} the 1 arrives
    // at depth two and is passed over, though matches_ is still true from the outer key.
    if (stack_.size() == 1 && stack_.front() && matches_) {
      Value v = make();
      if (Check(v, kind_) == Found::kValue) {
        found_ = std::move(v);
      } else if (!kind_error_) {
        // v was not moved from on this path, so its type can still be named. An out-of-range
        // integer lands here too.
        kind_error_ = KindError(field_, v, KindName(kind_));
      }
    }
    return true;
  }

  std::string_view field_;
  KeyMatch match_;
  Kind kind_;
  std::vector<bool> stack_;  // true for an object, false for an array
  bool matches_ = false;     // the last key of the top-level object is the field's
  Error syntax_;
  Error kind_error_;  // the first value of the wrong kind
  Value found_;       // null until the field is found
};

}  // namespace

bool KeyMatches(std::string_view json_key, std::string_view field, KeyMatch match) {
  switch (match) {
    case KeyMatch::kExact:
      return json_key == field;
    case KeyMatch::kFoldCase:
      return EqualFold(json_key, field);
    case KeyMatch::kFoldUpper:
      return UpperMatches(json_key, field);
  }
  return false;
}

template <class J>
Found Check(const J& v, Kind kind) {
  switch (kind) {
    case Kind::kString:
      return v.is_string() ? Found::kValue : Found::kWrongKind;
    case Kind::kBool:
      return v.is_boolean() ? Found::kValue : Found::kWrongKind;
    case Kind::kInt64:
      // The library counts signed and unsigned storage as integers and keeps literals without a
      // minus sign unsigned, hence the range check: 9223372036854775808 is kOutOfRange. A literal
      // past 64 unsigned bits, such as 18446744073709551616, is parsed as a float and so is
      // kWrongKind.
      if (!v.is_number_integer()) return Found::kWrongKind;
      if (v.is_number_unsigned() &&
          v.template get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Found::kOutOfRange;
      }
      return Found::kValue;
    case Kind::kArray:
      return v.is_array() ? Found::kValue : Found::kWrongKind;
    case Kind::kObject:
      return v.is_object() ? Found::kValue : Found::kWrongKind;
    case Kind::kAny:
      return v.is_null() ? Found::kWrongKind : Found::kValue;
  }
  return Found::kWrongKind;
}

template <class J>
Found Lookup(const J& obj, std::string_view field, Rules rules, Kind kind, const J** value) {
  *value = nullptr;
  if (!obj.is_object()) return Found::kAbsent;
  const J* found = nullptr;
  if (rules.keys == KeyMatch::kExact) {
    // Keys of a parsed object are unique: a later duplicate replaced the value.
    auto it = obj.find(field);
    if (it != obj.end()) found = &*it;
  } else {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      // No early exit, so that the last match wins: {"A":1,"a":2} read with kFoldCase gives 2.
      if (KeyMatches(it.key(), field, rules.keys)) found = &it.value();
    }
  }
  // Null is tested before Check, which would call it the wrong kind.
  if (!found || found->is_null()) return Found::kAbsent;
  Found f = Check(*found, kind);
  if (f != Found::kValue && rules.wrong_kind_is_absent) return Found::kAbsent;
  *value = found;
  return f;
}

// The template bodies live in a source file, so callers can link only against the document types
// instantiated here; another type needs its own lines.
template Found Check(const nlohmann::json&, Kind);
template Found Check(const nlohmann::ordered_json&, Kind);
template Found Lookup(const nlohmann::json&, std::string_view, Rules, Kind, const nlohmann::json**);
template Found Lookup(const nlohmann::ordered_json&, std::string_view, Rules, Kind, const nlohmann::ordered_json**);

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

namespace {

Error NotAnObject(const Value& obj, std::string_view key) {
  if (obj.is_null() || obj.is_object()) return {};
  return Error::New(fmt::format("json: cannot read {} from a {}", key, obj.type_name()));
}

// Lookup for the Read* functions: the value, nullptr when absent, or the
// kind error.
Result<const Value*> Field(const Value& obj, std::string_view key, KeyMatch match, Kind kind) {
  // Lookup reports a field of a non-object as absent, so this check has to come first to make it
  // an error.
  if (Error e = NotAnObject(obj, key)) return e;
  const Value* v = nullptr;
  Found f = Lookup(obj, key, Rules{.keys = match}, kind, &v);
  // Absence is a success holding a null pointer; callers test the Result first and the pointer
  // second.
  if (f == Found::kAbsent) return static_cast<const Value*>(nullptr);
  if (f != Found::kValue) return KindError(key, *v, KindName(kind));
  return v;
}

}  // namespace

// An error or an absent field leaves *out untouched, so a caller can preset a default; ReadBool
// works the same way.
Error ReadString(const Value& obj, std::string_view key, KeyMatch match, std::string* out) {
  auto f = Field(obj, key, match, Kind::kString);
  if (!f) return f.error();
  if (*f) *out = (*f)->get<std::string>();
  return {};
}

Error ReadBool(const Value& obj, std::string_view key, KeyMatch match, bool* out) {
  auto f = Field(obj, key, match, Kind::kBool);
  if (!f) return f.error();
  if (*f) *out = (*f)->get<bool>();
  return {};
}

Error ReadArray(const Value& obj, std::string_view key, KeyMatch match, std::vector<const Value*>* out) {
  if (Error e = NotAnObject(obj, key)) return e;
  // Cleared between the two checks: a non-object leaves *out as it was, while a missing field or a
  // wrong kind leaves it empty.
  out->clear();
  auto f = Field(obj, key, match, Kind::kArray);
  if (!f) return f.error();
  if (!*f) return {};
  for (const auto& el : **f) out->push_back(&el);
  return {};
}

Error ReadStringArray(const Value& obj, std::string_view key, KeyMatch match, std::vector<std::string>* out) {
  std::vector<const Value*> items;
  if (Error e = ReadArray(obj, key, match, &items)) return e;
  // The lookup filled a local list, so a failure there has not touched *out. A missing field gives
  // an empty list and empties *out here.
  out->clear();
  for (const Value* el : items) {
    if (el->is_null()) {
      out->emplace_back();
    } else if (el->is_string()) {
      out->push_back(el->get<std::string>());
    } else {
      // Strings before the bad element stay in *out: ["a",null,3] fails with "a" and "" already
      // stored.
      return KindError(key, *el, "string");
    }
  }
  return {};
}

Error ReadFieldOfFirstValue(std::string_view text, std::string_view field, KeyMatch match, Kind kind, Value* out) {
  FieldReader reader(field, match, kind);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(fmt::format("json: {}", e.what()));
  }
  // Asked before ok because the reader's error names the cause; a bare false gets the general
  // message below.
  if (Error e = reader.error()) return e;
  if (!ok) return Error::New("json: unreadable text");
  if (!reader.found().is_null()) *out = reader.found();
  return {};
}

}  // namespace kiv::json
