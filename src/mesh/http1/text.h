// Small text helpers shared by the head and body readers.
#pragma once

#include <string_view>

namespace kiv::mesh::http1 {

// Drops the spaces and tabs around s, and a CR at its end.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace kiv::mesh::http1
