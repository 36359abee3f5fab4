// Command-line flags with the commands' documented semantics: where parsing
// stops, what "-h" does, the messages and the exit statuses. No flag library
// parses exactly this way, so the parser is written here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kiv {

enum class FlagErrorHandling {
  kContinueOnError,  // Parse returns the error
  kExitOnError,      // Parse ends the process: status 0 for help, 2 otherwise
};

// strconv.ParseInt(s, 0, 64): optional sign, then a 0b/0o/0x prefix or a
// leading 0 for octal, '_' between digits. The errors read "parse error" and
// "value out of range".
Error ParseGoInt(std::string_view s, int64_t& out);
// strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> ParseGoBool(std::string_view s);

// The error Parse gives for "-h" or "-help" when the set defines neither.
const Error& ErrHelp();

class FlagSet {
 public:
  FlagSet(std::string name, FlagErrorHandling mode);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns where the parsed value lands; the pointer lives as long as
  // the set. Defining a name twice is a programming error and aborts.
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);

  // The flag's default is never shown in the flag list; defaults of secret
  // flags may come from the environment.
  void MarkSecret(const std::string& name);

  // Parses flags up to the first positional argument. On an error the error
  // line and the usage go to the output first.
  Error Parse(const std::vector<std::string>& args);

  const std::vector<std::string>& Args() const { return args_; }
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  size_t NArg() const { return args_.size(); }
  const std::string& Name() const { return name_; }

  // Where usage and errors go; nullptr restores standard error.
  void SetOutput(std::string* sink) { sink_ = sink; }

  // Writes the flag list, sorted by name, with help texts and defaults.
  void PrintDefaults();

 private:
  enum class Kind { kBool, kInt, kString };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string def_text;  // the default as Go would print it
    bool secret = false;
    bool b = false;
    int64_t i = 0;
    std::string s;
  };

  Flag& Define(const std::string& name, Kind kind, const std::string& usage, std::string def_text);
  // Returns true when a flag was consumed; false with an empty error at the
  // end of the flags.
  bool ParseOne(std::vector<std::string>::const_iterator& it,
                std::vector<std::string>::const_iterator end, Error& err);
  Error Fail(const std::string& message);
  void Usage();
  void Write(const std::string& text);

  std::string name_;
  FlagErrorHandling mode_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;  // sorted by name, as listed
  std::vector<std::string> args_;
  std::string* sink_ = nullptr;
};

}  // namespace kiv
