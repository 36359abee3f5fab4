#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/node_flags.h"
#include "common/console.h"
#include "common/flags.h"
#include "common/log.h"
#include "discovery/registry.h"

namespace kiv::cli {

namespace {

// Pads to width counted in characters (code points, each invalid byte as
// one), the way names line up in a terminal column of Latin text.
std::string PadRight(const std::string& s, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    bool whole = i + len <= s.size();
    for (size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    i += whole ? len : 1;
    ++chars;
  }
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

}  // namespace

void CmdDiscover(const Args& args) {
  FlagSet fs("discover", FlagErrorHandling::kExitOnError);
  std::string* url = fs.String("headscale-url", EnvOrDefault("HEADSCALE_URL", ""), "Headscale server URL");
  std::string* api_key = fs.String("api-key", EnvOrDefault("HEADSCALE_API_KEY", ""), "Headscale API key");
  fs.MarkSecret("api-key");
  fs.Parse(args);

  if (url->empty() || api_key->empty()) {
    log::Fatal("--headscale-url and --api-key are required (or set HEADSCALE_URL / HEADSCALE_API_KEY)");
  }
  discovery::Registry registry = discovery::NewRegistry(*url, *api_key);
  auto cameras = registry.DiscoverCameras();
  if (!cameras) log::Fatalf("Discovery failed: {}", cameras.error().message());

  std::string out;
  if (cameras->empty()) {
    out = "No online cameras found.\n";
  } else {
    out = fmt::format("Found {} camera(s):\n\n", cameras->size());
    for (size_t i = 0; i < cameras->size(); ++i) {
      const auto& c = (*cameras)[i];
      // Names and addresses are the Headscale server's text, escaped for a
      // terminal before the name is padded so the column still lines up.
      out += fmt::format("  {}. {} {}\n", i + 1, PadRight(ForConsole(stdout, c.name), 20), ForConsole(stdout, c.ip));
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kiv::cli
