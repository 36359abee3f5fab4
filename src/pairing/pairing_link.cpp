/*
 * Turns a pairing link pasted by a user into node credentials. The link is trimmed, parsed and
 * checked first, so a malformed one fails before any network traffic. Its token is then posted to
 * the host the link names, and the JSON answer must hold complete credentials before it is
 * returned. Both API URLs are built from the link's own host and port.
 */
#include "pairing/pairing_link.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "common/json_read.h"
#include "common/json_text.h"
#include "common/url.h"

namespace kiv::pairing {

namespace {

constexpr size_t kTokenChars = 22;
constexpr size_t kCameraAccessBytes = 43;

// Gives -1 for anything else, '=' padding and the '+' and '/' of plain base64 included, so one
// call both decodes and validates.
int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool IsSpace(UChar32 c) {
  // The white space that copying from a chat or a web page tends to add.
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0 ||
         u_isUWhiteSpace(c);
}

// Steps over whole code points, since a space such as U+00A0 takes two bytes. The result is a view
// into s and is empty when s holds only white space.
std::string_view TrimUnicodeSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // U8_NEXT sets c negative on malformed UTF-8; trimming stops there and leaves those bytes in
    // place.
    if (c < 0 || !IsSpace(c)) break;
    start = i;
  }
  int32_t end = len;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, start, i, c);
    if (c < 0 || !IsSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

Error InvalidLink() { return Error::New("invalid HTTPS pairing link"); }
Error InvalidToken() { return Error::New("invalid pairing token"); }

}  // namespace

// The last character can thus only be A, Q, g or w: 'Q' is 16 and passes, while 'R' is 17 and is
// refused.
bool ValidPairingToken(std::string_view token) {
  if (token.size() != kTokenChars) return false;
  for (char c : token) {
    if (Base64UrlValue(c) < 0) return false;
  }
  // 22 characters carry 132 bits; the 4 beyond the 128 must be zero so that
  // every token value has exactly one spelling.
  return (Base64UrlValue(token.back()) & 0x0F) == 0;
}

Result<PairingLink> ParsePairingLink(std::string_view link) {
  auto u = ParseUrl(TrimUnicodeSpace(link));
  if (!u) return InvalidLink();
  if (u->scheme != "https" || u->has_userinfo || u->Hostname().empty() || u->has_query || u->path != "/") {
    return InvalidLink();
  }
  // Browsers do not send the fragment to the host, so merely opening the link does not pass the
  // token on.
  std::string_view frag = u->fragment;
  if (frag.size() < 5 || frag.substr(0, 5) != "pair=") return InvalidToken();
  std::string_view token = frag.substr(5);
  if (!ValidPairingToken(token)) return InvalidToken();
  std::string base = "https://" + u->HostPort();
  return PairingLink{base + "/api/pairings/redeem", base + "/api/cameras/resolve", std::string(token)};
}

std::string RedeemRequestBody(const std::string& token, bool camera_link) {
  json::Value body = json::Value::object();
  body["token"] = token;
  body["role"] = "agent";
  if (camera_link) body["device_link"] = true;
  return CompactJSON(body);
}

Result<PairedNode> RedeemLink(const Scope& scope, const http::Client& client, std::string_view link,
                              bool camera_link) {
  auto parsed = ParsePairingLink(link);
  if (!parsed) return parsed.error();

  http::Request req;
  req.method = "POST";
  req.url = parsed->redeem_url;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = RedeemRequestBody(parsed->token, camera_link);
  auto resp = client.Do(scope, req, kRedeemBodyLimit);
  if (!resp) return Error::Wrap(resp.error(), "contact pairing server");
  // Tested before the body is parsed, so an error page is reported by its status and not as a bad
  // response.
  if (resp->status != 200) return Error::New(fmt::format("pairing server returned HTTP {}", resp->status));

  auto v = json::ParseFirst(resp->body);
  if (!v) return Error::New("invalid pairing response");
  auto decoded = PairedNodeFromJson(*v);
  if (!decoded) return Error::New("invalid pairing response");
  PairedNode n = std::move(*decoded);
  // StartPairedNode clears the key after joining, but a record fresh from the server still needs
  // one to join.
  if (!Valid(n) || n.auth_key.empty()) return Error::New("pairing server returned incomplete credentials");
  if (camera_link) {
    if (n.camera_id.empty() || n.camera_name.empty() || n.camera_access.size() != kCameraAccessBytes) {
      return Error::New("the link does not identify a camera; create a new link from that camera");
    }
    n.camera_endpoint = parsed->camera_details_url;
  }
  return n;
}

}  // namespace kiv::pairing
