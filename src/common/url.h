// A strict parser for absolute URLs (scheme://authority/path?query#fragment),
// enough to check links and endpoints before anything is sent to them. It
// keeps the raw pieces so a URL can be rebuilt with only some parts changed.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kiv {

struct Url {
  std::string scheme;        // lower case
  bool has_authority = false;
  bool has_userinfo = false;  // an "@" in the authority, even with nothing before it
  std::string userinfo;
  std::string host;          // as written; IPv6 literals keep their brackets
  std::string port;          // digits only, possibly empty
  bool has_port = false;     // a ":" after the host, even without digits
  std::string path;          // raw, as written
  bool has_query = false;    // a "?" was present
  std::string query;         // raw text after "?"
  bool has_fragment = false; // a "#" was present
  std::string fragment;      // percent-decoded

  // The host without brackets and port.
  std::string Hostname() const;
  // host[:port] as written.
  std::string HostPort() const;
  // scheme://[userinfo@]host[:port]path[?query] without the fragment.
  std::string StringWithoutFragment() const;
};

// Parses an absolute URL. Control characters, spaces, a malformed scheme,
// host or port, and bad percent escapes are refused.
Result<Url> ParseUrl(std::string_view text);

// Decodes %XX escapes; a malformed escape is an error.
Result<std::string> PercentDecode(std::string_view s);

}  // namespace kiv
