/*
 * Checks how fields are found in JSON objects and how their values are delivered. The tests go
 * from the bottom up: first the comparison of two key names, then Lookup on a parsed document,
 * then ReadFieldOfFirstValue on raw text, and last the messages of ReadString and ReadArray. The
 * duplicate and null rules differ between Lookup and ReadFieldOfFirstValue, so the two tables are
 * not interchangeable.
 */
#include "common/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::json {
namespace {

// The modes differ only in how letters are equated. The Kelvin sign matches k when folding but not
// when upper-casing, and the dotless i does the reverse, so neither mode includes the other. Its
// literal is split before "ey" because e is a hex digit and would otherwise join the escape.
TEST(KeyMatches, EachRule) {
  struct Case {
    const char* json_key;
    const char* field;
    bool exact, fold_case, fold_upper;
  } cases[] = {
      {"name", "name", true, true, true},
      {"NAME", "name", false, true, true},
      {"givenname", "givenName", false, true, true},
      {"nam\xC4\xB1", "name", false, false, false},    // dotless i is no "e"
      {"\xC4\xB1p", "ip", false, false, true},         // U+0131 upper-cases to I, folds to itself
      {"fp\xC5\xBF", "fps", false, true, true},        // U+017F folds to s and upper-cases to S
      {"\xE2\x84\xAA" "ey", "key", false, true, false},  // U+212A Kelvin sign folds to k, upper-cases to itself
      {"na\xC3\xA9", "na\xC3\x89", false, true, false},  // non-ASCII letters fold only under Unicode folding
      {"name", "names", false, false, false},
      {"", "", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json_key) + " / " + c.field);
    EXPECT_EQ(KeyMatches(c.json_key, c.field, KeyMatch::kExact), c.exact);
    EXPECT_EQ(KeyMatches(c.json_key, c.field, KeyMatch::kFoldCase), c.fold_case);
    EXPECT_EQ(KeyMatches(c.json_key, c.field, KeyMatch::kFoldUpper), c.fold_upper);
  }
}

// Absent covers a missing key, a null and a document that is no object, and leaves the pointer
// null. A value of the wrong kind or out of range is still handed back, so the caller can name it
// in an error. With wrong_kind_is_absent both of those read as absent too. An integer must be
// written without a fraction: 5.0 is the wrong kind, not 5.
TEST(Lookup, KindsKeysAndTheWrongKindRule) {
  struct Case {
    const char* name;
    const char* object;
    // Empty braces mean exact keys, with a wrong kind reported as such.
    Rules rules;
    Kind kind;
    Found want;
    const char* value;  // the value found, as JSON, for kValue
  } cases[] = {
      {"string", R"({"f":"x"})", {}, Kind::kString, Found::kValue, R"("x")"},
      {"missing", R"({"g":"x"})", {}, Kind::kString, Found::kAbsent, nullptr},
      {"null", R"({"f":null})", {}, Kind::kString, Found::kAbsent, nullptr},
      {"null object", "null", {}, Kind::kString, Found::kAbsent, nullptr},
      {"not an object", "[1]", {}, Kind::kString, Found::kAbsent, nullptr},
      {"number for a string", R"({"f":1})", {}, Kind::kString, Found::kWrongKind, "1"},
      {"wrong kind reads absent", R"({"f":1})", {.wrong_kind_is_absent = true}, Kind::kString, Found::kAbsent, nullptr},
      {"bool", R"({"f":false})", {}, Kind::kBool, Found::kValue, "false"},
      {"string for a bool", R"({"f":"true"})", {}, Kind::kBool, Found::kWrongKind, R"("true")"},
      {"negative integer", R"({"f":-5})", {}, Kind::kInt64, Found::kValue, "-5"},
      {"largest integer", R"({"f":9223372036854775807})", {}, Kind::kInt64, Found::kValue, "9223372036854775807"},
      {"too large", R"({"f":9223372036854775808})", {}, Kind::kInt64, Found::kOutOfRange, "9223372036854775808"},
      {"too large reads absent", R"({"f":9223372036854775808})", {.wrong_kind_is_absent = true}, Kind::kInt64,
       Found::kAbsent, nullptr},
      {"fraction", R"({"f":5.0})", {}, Kind::kInt64, Found::kWrongKind, "5.0"},
      {"array", R"({"f":[1]})", {}, Kind::kArray, Found::kValue, "[1]"},
      {"object", R"({"f":{}})", {}, Kind::kObject, Found::kValue, "{}"},
      {"any", R"({"f":[]})", {}, Kind::kAny, Found::kValue, "[]"},
      {"any is not null", R"({"f":null})", {}, Kind::kAny, Found::kAbsent, nullptr},
      {"exact ignores other case", R"({"F":"x"})", {}, Kind::kString, Found::kAbsent, nullptr},
      {"folded, last match wins", R"({"f":"a","F":"b"})", {.keys = KeyMatch::kFoldCase}, Kind::kString, Found::kValue,
       R"("b")"},
      {"folded, a later null hides the field", R"({"f":"a","F":null})", {.keys = KeyMatch::kFoldUpper},
       Kind::kString, Found::kAbsent, nullptr},
      {"exact duplicate keeps the last", R"({"f":"a","f":"b"})", {}, Kind::kString, Found::kValue, R"("b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ordered = ParseWhole(c.object);
    ASSERT_TRUE(ordered.ok());
    // Starts as null, so the check for absent fields shows that Lookup stored nothing.
    const Value* v = nullptr;
    EXPECT_EQ(Lookup(*ordered, "f", c.rules, c.kind, &v), c.want);
    if (c.value) {
      ASSERT_NE(v, nullptr);
      // Both sides are serialised by the same code, so the comparison is about the value and not
      // its spelling in the row.
      EXPECT_EQ(v->dump(), Value::parse(c.value).dump());
    } else {
      EXPECT_EQ(v, nullptr);
    }
    // The same rules over the document type with sorted keys (where "the
    // last" of folded keys means another key, so exact keys only).
    if (c.rules.keys != KeyMatch::kExact) continue;
    auto plain = nlohmann::json::parse(c.object);
    const nlohmann::json* pv = nullptr;
    EXPECT_EQ(Lookup(plain, "f", c.rules, c.kind, &pv), c.want);
  }
}

// Acts like a decoder that fills a record while it reads. Text after the first value is ignored,
// but a syntax error inside that value fails the call even if the field came earlier. A later null
// leaves the earlier value standing, so "a" then null gives "a", where Lookup would report the
// field absent. A wrong kind fails even when a good duplicate follows.
TEST(ReadFieldOfFirstValue, ReadsLikeADecoderIntoARecord) {
  struct Case {
    const char* text;
    KeyMatch match;
    Kind kind;
    bool ok;
    const char* value;  // the field's value as JSON; nullptr: left as it was
  } cases[] = {
      {R"({"name":"cam"})", KeyMatch::kExact, Kind::kString, true, R"("cam")"},
      {R"({"NAME":"cam"})", KeyMatch::kExact, Kind::kString, true, nullptr},
      {R"({"NAME":"cam"})", KeyMatch::kFoldCase, Kind::kString, true, R"("cam")"},
      {R"({"name":1})", KeyMatch::kExact, Kind::kString, false, nullptr},
      {R"({"name":"a","name":"b"} and more)", KeyMatch::kExact, Kind::kString, true, R"("b")"},
      {R"({"name":1,"name":"b"})", KeyMatch::kExact, Kind::kString, false, nullptr},
      {R"({"name":"a","name":null})", KeyMatch::kExact, Kind::kString, true, R"("a")"},
      {R"({"name":"a","x":[})", KeyMatch::kExact, Kind::kString, false, nullptr},
      {R"({"x":{"name":1}})", KeyMatch::kExact, Kind::kString, true, nullptr},
      {R"({"name":{"a":1}})", KeyMatch::kExact, Kind::kString, false, nullptr},
      {R"({"on":true})", KeyMatch::kFoldUpper, Kind::kBool, true, "true"},
      {R"({"n":18446744073709551615})", KeyMatch::kExact, Kind::kInt64, false, nullptr},
      {"null", KeyMatch::kExact, Kind::kInt64, true, nullptr},
      {"[]", KeyMatch::kExact, Kind::kInt64, false, nullptr},
      {"", KeyMatch::kExact, Kind::kInt64, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The key follows from the kind, which is why the bool row uses "on" and the integer rows use
    // "n". The rows without either key, such as "null" and "[]", test the document itself.
    std::string field = c.kind == Kind::kBool ? "on" : c.kind == Kind::kInt64 ? "n" : "name";
    // A new Value is null, so a null afterwards means the call left it alone. The failing rows
    // expect this as well.
    Value out;
    Error e = ReadFieldOfFirstValue(c.text, field, c.match, c.kind, &out);
    EXPECT_EQ(e.ok(), c.ok) << e.message();
    if (c.value) {
      EXPECT_EQ(out.dump(), Value::parse(c.value).dump());
    } else {
      EXPECT_TRUE(out.is_null()) << out.dump();
    }
  }
}

// On a wrong kind ReadString keeps the caller's string, but ReadArray empties the caller's list.
TEST(ReadString, ErrorsNameTheKindAndKey) {
  auto v = ParseWhole(R"({"name":5,"list":"x"})");
  ASSERT_TRUE(v.ok());
  std::string s = "kept";
  EXPECT_EQ(ReadString(*v, "name", KeyMatch::kExact, &s).message(), "json: cannot read number name into string");
  EXPECT_EQ(s, "kept");
  // Starts with one entry so that the clearing can be seen.
  std::vector<const Value*> items{nullptr};
  EXPECT_EQ(ReadArray(*v, "list", KeyMatch::kExact, &items).message(), "json: cannot read string list into array");
  EXPECT_TRUE(items.empty());
  // The document is itself an array, so the message names its kind instead of the field's.
  EXPECT_EQ(ReadString(Value::array(), "name", KeyMatch::kExact, &s).message(), "json: cannot read name from a array");
}

}  // namespace
}  // namespace kiv::json
