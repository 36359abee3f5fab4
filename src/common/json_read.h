// Lenient JSON reading: the first JSON value of a text is read and anything
// after it ignored; other keys are ignored; a missing key or null leaves the
// field empty; a value of the wrong JSON kind is an error. Keys match exactly,
// or with letter case ignored where a peer is known to vary its spelling.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kiv::json {

using Value = nlohmann::ordered_json;

enum class KeyMatch { Exact, FoldCase };

// The first JSON value in text; trailing text after it is not looked at.
Result<Value> ParseFirst(std::string_view text);
// Exactly one JSON value, white space around it allowed.
Result<Value> ParseWhole(std::string_view text);

// Readers for one field of an object. The object itself may be null (every
// field then reads as absent); any other non-object is an error. When the
// key occurs more than once (case-folded duplicates), the last one wins.
Error ReadString(const Value& obj, std::string_view key, KeyMatch match, std::string* out);
Error ReadBool(const Value& obj, std::string_view key, KeyMatch match, bool* out);
Error ReadStringArray(const Value& obj, std::string_view key, KeyMatch match, std::vector<std::string>* out);
// Gives the elements of an array field (null elements included as null).
Error ReadArray(const Value& obj, std::string_view key, KeyMatch match, std::vector<const Value*>* out);

// Checks that v is an object or null.
Error ExpectObject(const Value& v);

}  // namespace kiv::json
