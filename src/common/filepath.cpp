/*
 * Cleans paths by their text alone, without asking the file system, so a symbolic link before ".."
 * is not followed; Join and Dir only glue or cut and leave the rest to Clean.
 */
#include "common/filepath.h"

#include <vector>

namespace kiv::filepath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." cannot be cancelled by the next, so "../.." stays whole; "/../a" gives "/a",
      // as nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the slice so that "/a" gives "/" and not ".".
  return Clean(path.substr(0, slash + 1));
}

}  // namespace kiv::filepath
