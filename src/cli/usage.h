// The program's fixed texts: the usage text and the version line.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv::cli {

// The whole usage text; it ends with a newline, so printers add none. Its
// command list comes from the command table (dispatch.h).
std::string_view UsageText();

// The command list's columns: "  ", the word and its operands each padded
// to these widths, then the summary.
inline constexpr size_t kCommandWordWidth = 10;
inline constexpr size_t kCommandOperandsWidth = 22;

// "kiv-client v" and the project's version, without a newline.
std::string_view VersionText();

}  // namespace kiv::cli
