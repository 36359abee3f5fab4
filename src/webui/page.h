// The browser page, stored in the program at build time from index.html.
#pragma once

#include <string_view>

namespace kiv::webui {

// The bytes of index.html exactly as the source tree holds them.
std::string_view IndexPage();

}  // namespace kiv::webui
