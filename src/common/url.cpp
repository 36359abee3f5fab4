/*
 * Splits an absolute URL by peeling pieces off: the scheme up to the first colon, then the
 * fragment, the query, the authority and last the path from what remains. ParseAuthority fills the
 * user, host and port fields of the same Url, and a failure at any step gives up the whole parse.
 * Only the scheme is lowercased and only the fragment decoded, so the Url methods can join the
 * other pieces again as they were written.
 */
#include "common/url.h"

#include <fmt/format.h>

#include <cctype>

namespace kiv {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks without decoding. Both digits must lie inside s, so "%4" and a trailing "%" fail, while
// "%41" passes and the scan resumes after it.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

bool ValidRegNameChar(unsigned char c) {
  if (c >= 0x80) return true;  // internationalised names pass through as written
  if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return true;
  switch (c) {
    // '%' passes here as a plain character; ParseAuthority runs ValidEscapes over the host
    // afterwards to check the digits behind it.
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

// True for empty text as well, which lets "host:" through with has_port set and an empty port.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

Error Invalid(std::string_view why) { return Error::New(fmt::format("invalid URL: {}", why)); }

Error ParseAuthority(std::string_view auth, Url& u) {
  u.has_authority = true;
  // The last '@' ends the user part: "a@b@host" gives "a@b" and "host".
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    u.userinfo = std::string(auth.substr(0, at));
    auth.remove_prefix(at + 1);
  }
  std::string_view host = auth;
  std::string_view port_part;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Invalid("missing ']' in host");
    std::string_view inside = host.substr(1, close - 1);
    // A zone such as "%eth0" is left out of the address check; without one, npos makes substr take
    // all the text inside the brackets.
    auto zone = inside.find('%');
    std::string_view addr = inside.substr(0, zone);
    for (char c : addr) {
      if (!(HexValue(c) >= 0 || c == ':' || c == '.')) return Invalid("invalid IPv6 host");
    }
    if (addr.find(':') == std::string_view::npos) return Invalid("invalid IPv6 host");
    port_part = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port_part.empty() && port_part.front() != ':') return Invalid("invalid port after host");
  } else {
    // port_part keeps its colon, so "host:" still differs from "host" below. A bare "::1" splits
    // into ":" and ":1", and the colon left in the host is then refused.
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port_part = host.substr(colon);
      host = host.substr(0, colon);
    }
    for (char c : host) {
      if (!ValidRegNameChar(static_cast<unsigned char>(c))) return Invalid("invalid character in host name");
    }
    if (!ValidEscapes(host)) return Invalid("invalid escape in host name");
  }
  if (!port_part.empty()) {
    u.has_port = true;
    std::string_view digits = port_part.substr(1);
    if (!AllDigits(digits)) return Invalid("invalid port after host");
    u.port = std::string(digits);
  }
  u.host = std::string(host);
  return {};
}

}  // namespace

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return Error::New("invalid URL escape");
    }
    // "%41" becomes 4 * 16 + 1 = 65, the letter A.
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  // With unsigned char, bytes from 0x80 up are not mistaken for negative values below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Invalid("invalid control character");
  }
  Url u;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Invalid("missing protocol scheme");
  if (!IsAlpha(text[0])) return Invalid("missing protocol scheme");
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!(IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.')) return Invalid("missing protocol scheme");
  }
  for (size_t i = 0; i < colon; ++i) u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
  std::string_view rest = text.substr(colon + 1);

  // The fragment must go first, because a '?' or '/' behind '#' belongs to it: "x:/p#a?b" has no
  // query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    auto frag = PercentDecode(rest.substr(hash + 1));
    if (!frag) return Invalid("invalid escape in fragment");
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    if (Error e = ParseAuthority(auth, u)) return e;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!ValidEscapes(rest)) return Invalid("invalid escape in path");
  u.path = std::string(rest);
  return u;
}

std::string Url::Hostname() const {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    // For "[::1]" close is 4, so three characters from index 1 give "::1".
    std::string inside = host.substr(1, close - 1);
    return inside;
  }
  return host;
}

// has_port decides rather than port, so "host:" keeps its colon.
std::string Url::HostPort() const { return has_port ? host + ":" + port : host; }

std::string Url::StringWithoutFragment() const {
  std::string s = scheme + ":";
  if (has_authority) {
    s += "//";
    if (has_userinfo) s += userinfo + "@";
    s += HostPort();
  }
  s += path;
  if (has_query) s += "?" + query;
  return s;
}

}  // namespace kiv
