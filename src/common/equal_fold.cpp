#include "common/equal_fold.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace kiv {

namespace {

// Next code point of s at i, or a negative value (distinct per byte) for an
// invalid sequence, which then matches only the identical byte.
int32_t Next(std::string_view s, int32_t& i) {
  UChar32 c;
  int32_t len = static_cast<int32_t>(s.size());
  int32_t start = i;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
  if (c < 0) return -1 - static_cast<unsigned char>(s[start]);
  return c;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  int32_t i = 0, j = 0;
  while (i < static_cast<int32_t>(a.size()) && j < static_cast<int32_t>(b.size())) {
    int32_t ca = Next(a, i);
    int32_t cb = Next(b, j);
    if (ca == cb) continue;
    if (ca < 0 || cb < 0) return false;
    if (u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
  }
  return i == static_cast<int32_t>(a.size()) && j == static_cast<int32_t>(b.size());
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kiv
