// The process-wide logger: every line on standard error as
// "HH:MM:SS message\n" in local time, nothing else.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kiv::log {

// Writes one log line; a newline is added unless the message ends with one.
// Control characters in the message other than tab, a line feed before its
// end included, are written escaped as EscapeControls (common/quote.h) does.
void Line(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the message as one log line and ends the process at once with
// status 1; nothing registered for clean-up runs.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// Tests point the logger elsewhere; nullptr restores standard error.
void SetSinkForTest(std::string* sink);

}  // namespace kiv::log
