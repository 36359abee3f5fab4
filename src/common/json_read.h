// Lenient JSON reading, the one reader behind every reply, file, message
// header and request body the program reads. The rules:
// - other keys are ignored; a missing key or null leaves the field as it
//   was;
// - keys match by one of the KeyMatch rules; when several keys match, the
//   last one wins;
// - a value of the wrong JSON kind fails the read, or, where a peer's
//   encoder is known to vary, reads as absent (Rules::wrong_kind_is_absent);
// - an integer field takes JSON integers that fit 64 signed bits; a
//   fraction, an exponent or a string is the wrong kind.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kiv::json {

using Value = nlohmann::ordered_json;

// How a key of an object is compared with a field's name.
enum class KeyMatch {
  // Byte for byte.
  kExact,
  // Letter case ignored by Unicode simple case folding (EqualFold).
  kFoldCase,
  // The rule of a decoder that upper-cases the key: ASCII letters without
  // case, and the two non-ASCII letters whose upper case is ASCII, U+017F
  // (long s, as S) and U+0131 (dotless i, as I); any other non-ASCII letter
  // matches nothing. The field's name is ASCII.
  kFoldUpper,
};

// The JSON kinds a field is read as; kAny takes every value but null.
enum class Kind { kString, kBool, kInt64, kArray, kObject, kAny };

// What looking up a field found.
enum class Found {
  kAbsent,      // missing or null (or of the wrong kind, where that reads as absent)
  kValue,       // present and of the kind
  kWrongKind,   // present, another kind
  kOutOfRange,  // an integer that does not fit 64 signed bits
};

struct Rules {
  KeyMatch keys = KeyMatch::kExact;
  // A value of the wrong kind (or out of range) reads as absent instead of
  // failing the read.
  bool wrong_kind_is_absent = false;
};

// True when the key of an object names field under the rule.
bool KeyMatches(std::string_view json_key, std::string_view field, KeyMatch match);

// How a value stands against a kind: kValue, kWrongKind or kOutOfRange
// (null is kWrongKind here; Lookup treats it as absent first).
template <class J>
Found Check(const J& v, Kind kind);

// Looks up field in obj, an object or null (null reads every field absent;
// the caller checks that obj is one of them). *value is set for kValue and
// for kWrongKind/kOutOfRange (to the offending value), else to nullptr.
template <class J>
Found Lookup(const J& obj, std::string_view field, Rules rules, Kind kind, const J** value);

// The first JSON value in text; trailing text after it is not looked at.
Result<Value> ParseFirst(std::string_view text);
// Exactly one JSON value, white space around it allowed.
Result<Value> ParseWhole(std::string_view text);

// Readers for one field of an object, with "json: cannot read ..." errors.
// The object itself may be null (every field then reads as absent); any
// other non-object is an error.
Error ReadString(const Value& obj, std::string_view key, KeyMatch match, std::string* out);
Error ReadBool(const Value& obj, std::string_view key, KeyMatch match, bool* out);
Error ReadStringArray(const Value& obj, std::string_view key, KeyMatch match, std::vector<std::string>* out);
// Gives the elements of an array field (null elements included as null).
Error ReadArray(const Value& obj, std::string_view key, KeyMatch match, std::vector<const Value*>* out);

// Reads one field of the object that is the first JSON value of text the
// way a decoder fills a record, without building the document: the value
// must be an object or null and well-formed to its end (text after it is
// not looked at), every occurrence of the field must be of the kind (a
// duplicate key of the wrong kind fails the read even when a later one
// fits), and the last one wins. kind is one of kString, kBool, kInt64; *out
// becomes the field's value, or stays as it was when the field is missing
// or null.
Error ReadFieldOfFirstValue(std::string_view text, std::string_view field, KeyMatch match, Kind kind, Value* out);

// Checks that v is an object or null.
Error ExpectObject(const Value& v);

}  // namespace kiv::json
