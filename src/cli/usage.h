// The program's fixed texts: the usage text and the version line.
#pragma once

#include <string_view>

namespace kiv::cli {

// The whole usage text; it ends with a newline, so printers add none.
std::string_view UsageText();

// "kiv-client v0.4.0", without a newline.
std::string_view VersionText();

}  // namespace kiv::cli
