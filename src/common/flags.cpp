/*
 * Parses command lines against a table of flags that the program defines first. Bool, Int and
 * String register a flag through Define and hand out a pointer into it; Parse then calls ParseOne
 * until it reports the end or an error, and stores the unread arguments in args_. Errors in the
 * input pass through Fail, which prints the message and the usage before the error goes back, and
 * the mode decides whether Parse returns it or ends the process. The number parsing above the
 * class is written by hand to keep its syntax and its two error texts fixed.
 */
#include "common/flags.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "common/quote.h"

namespace kiv {

namespace {

const Error& ErrParse() {
  static const Error kSentinel = Error::New("parse error");
  return kSentinel;
}

// Kept apart from ErrParse because ParseGoInt must tell an overflow, which it clamps, from bad
// syntax, which it passes on.
const Error& ErrRange() {
  static const Error kSentinel = Error::New("value out of range");
  return kSentinel;
}

// Sets the bit 0x20 that separates the ASCII cases. Characters that are not letters may change as
// well ('@' becomes '`'), so the result is only good for comparing with letters.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Digit separators in integer flags: each '_' sits between digits (a base
// prefix counting as a digit).
bool UnderscoreOK(std::string_view s) {
  // The class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for
  // a separator, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // Makes "0x_1f" valid, while "_1" and "1__0" fail because their underscore does not follow a
    // digit.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A separator at the very end has no digit after it.
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64).
Error ParseUint(std::string_view s, uint64_t& out) {
  out = 0;
  if (s.empty()) return ErrParse();
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" therefore lands in the octal
    // branch, where 'x' is no valid digit, and a single "0" leaves an empty digit string there,
    // which yields 0.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits; in base 10 that is
  // 1844674407370955162, whose tenfold is just above UINT64_MAX.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return ErrParse();
    }
    if (d >= base) return ErrParse();
    if (n >= cutoff) {
      out = UINT64_MAX;
      return ErrRange();
    }
    n *= base;
    uint64_t n1 = n + d;
    // The product fitted but the sum may still wrap: 18446744073709551610 + 6 becomes 0, which is
    // less than n.
    if (n1 < n) {
      out = UINT64_MAX;
      return ErrRange();
    }
    n = n1;
  }
  // Checked against the text with its prefix, since the prefix counts as a digit for the first
  // separator.
  if (underscores && !UnderscoreOK(whole)) return ErrParse();
  out = n;
  return {};
}

}  // namespace

Error ParseGoInt(std::string_view s, int64_t& out) {
  out = 0;
  if (s.empty()) return ErrParse();
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  Error err = ParseUint(s, un);
  // A range error goes on to the clamping below, where the sign decides between the largest and
  // the smallest value.
  if (err && !err.Is(ErrRange())) return err;
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && (err || un >= cutoff)) {
    out = INT64_MAX;
    return ErrRange();
  }
  // Negative numbers reach one further than positive ones, so exactly 2^63 is allowed here and
  // refused above.
  if (neg && (err || un > cutoff)) {
    out = INT64_MIN;
    return ErrRange();
  }
  // Negating while still unsigned avoids signed overflow for 2^63, which has no positive int64_t.
  out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return {};
}

// Other spellings, such as "yes" or "tRUE", give nullopt.
std::optional<bool> ParseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

const Error& ErrHelp() {
  static const Error kSentinel = Error::New("flag: help requested");
  return kSentinel;
}

FlagSet::FlagSet(std::string name, FlagErrorHandling mode) : name_(std::move(name)), mode_(mode) {}

FlagSet::Flag& FlagSet::Define(const std::string& name, Kind kind, const std::string& usage,
                               std::string def_text) {
  // Go panics on these; they are mistakes in the program, not in its input.
  if (!name.empty() && name[0] == '-') {
    std::fprintf(stderr, "flag %s begins with -\n", Quote(name).c_str());
    std::abort();
  }
  if (name.find('=') != std::string::npos) {
    std::fprintf(stderr, "flag %s contains =\n", Quote(name).c_str());
    std::abort();
  }
  if (flags_.count(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->usage = usage;
  f->kind = kind;
  f->def_text = std::move(def_text);
  // The flag lives on the heap and only its owner moves into the map, so this reference, and the
  // pointers given to callers, stay valid as more flags are added.
  Flag& ref = *f;
  flags_.emplace(name, std::move(f));
  return ref;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  // The default is stored as text too, because parsing overwrites the value and the usage must
  // still show the original default.
  Flag& f = Define(name, Kind::kBool, usage, def ? "true" : "false");
  f.b = def;
  return &f.b;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  Flag& f = Define(name, Kind::kInt, usage, std::to_string(def));
  f.i = def;
  return &f.i;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& usage) {
  Flag& f = Define(name, Kind::kString, usage, def);
  f.s = def;
  return &f.s;
}

// Has to follow the flag's definition; an unknown name aborts.
void FlagSet::MarkSecret(const std::string& name) {
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    std::fprintf(stderr, "%s: secret flag %s is not defined\n", name_.c_str(), name.c_str());
    std::abort();
  }
  it->second->secret = true;
}

void FlagSet::Write(const std::string& text) {
  if (sink_) {
    sink_->append(text);
    return;
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A failed write drops the rest of the text, as there is nowhere left to report it.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void FlagSet::Usage() {
  Write(name_.empty() ? std::string("Usage:\n") : fmt::format("Usage of {}:\n", name_));
  PrintDefaults();
}

Error FlagSet::Fail(const std::string& message) {
  Write(message + "\n");
  Usage();
  return Error::New(message);
}

void FlagSet::PrintDefaults() {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the help text names the value; otherwise its type does.
    std::string usage = f->usage;
    std::string value_name;
    bool quoted = false;
    // The help text "read `FILE` first" gives the value name "FILE" and is shown as "read FILE
    // first"; a single back quote without a partner stays as it is.
    if (size_t open = usage.find('`'); open != std::string::npos) {
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
        quoted = true;
      }
    }
    if (!quoted) {
      switch (f->kind) {
        case Kind::kBool: value_name = ""; break;
        case Kind::kInt: value_name = "int"; break;
        case Kind::kString: value_name = "string"; break;
      }
    }
    if (!value_name.empty()) line += " " + value_name;
    // One-letter flags without a value keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // A default equal to the type's zero value tells the reader nothing and is left out.
    bool zero = false;
    switch (f->kind) {
      case Kind::kBool: zero = f->def_text == "false"; break;
      case Kind::kInt: zero = f->def_text == "0"; break;
      case Kind::kString: zero = f->def_text.empty(); break;
    }
    if (!zero && !f->secret) {
      if (f->kind == Kind::kString) {
        line += " (default " + Quote(f->def_text) + ")";
      } else {
        line += " (default " + f->def_text + ")";
      }
    }
    out += line + "\n";
  }
  Write(out);
}

bool FlagSet::ParseOne(std::vector<std::string>::const_iterator& it,
                       std::vector<std::string>::const_iterator end, Error& err) {
  if (it == end) return false;
  const std::string& s = *it;
  // An empty argument and a lone "-" are positional and stay unread.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++it;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Fail("bad flag syntax: " + s);
    return false;
  }
  // From here on the argument counts as consumed even if it fails, so Args() begins after it; one
  // with bad syntax, handled above, remains in Args().
  ++it;
  bool has_value = false;
  std::string value;
  // Only the first '=' splits, so "-a=b=c" sets a to "b=c".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto found = flags_.find(name);
  if (found == flags_.end()) {
    // Reached only if the set has no such flag, so a program can define its own "h" or "help".
    if (name == "help" || name == "h") {
      Usage();
      err = ErrHelp();
      return false;
    }
    err = Fail("flag provided but not defined: -" + name);
    return false;
  }
  Flag& f = *found->second;
  // A boolean never takes the next argument: "-v false" sets v and leaves "false" as the first
  // positional argument. Turning it off needs "-v=false".
  if (f.kind == Kind::kBool) {
    if (has_value) {
      std::optional<bool> v = ParseGoBool(value);
      f.b = v.value_or(false);
      if (!v) {
        err = Fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name,
                               ErrParse().message()));
        return false;
      }
    } else {
      f.b = true;
    }
    return true;
  }
  // Any other flag takes the next argument, even one that starts with a dash.
  if (!has_value && it != end) {
    value = *it;
    has_value = true;
    ++it;
  }
  if (!has_value) {
    err = Fail("flag needs an argument: -" + name);
    return false;
  }
  if (f.kind == Kind::kInt) {
    // Writes straight into the flag, so after a failure it holds 0 or the clamped limit, not the
    // default.
    Error perr = ParseGoInt(value, f.i);
    if (perr) {
      err = Fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name,
                             perr.message()));
      return false;
    }
  } else {
    f.s = value;
  }
  return true;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  auto it = args.begin();
  Error err;
  while (ParseOne(it, args.end(), err)) {
  }
  // Runs on errors as well, so in the returning mode the caller can still see what was left.
  args_.assign(it, args.end());
  if (!err) return {};
  if (mode_ == FlagErrorHandling::kExitOnError) {
    // Like a fatal error: end at once, without running clean-up.
    std::fflush(stdout);
    std::_Exit(err.Is(ErrHelp()) ? 0 : 2);
  }
  return err;
}

}  // namespace kiv
