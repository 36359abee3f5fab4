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

std::string_view TrimUnicodeSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, len, c);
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

bool validPairingToken(std::string_view token) {
  if (token.size() != kTokenChars) return false;
  for (char c : token) {
    if (Base64UrlValue(c) < 0) return false;
  }
  // 22 characters carry 132 bits; the 4 beyond the 128 must be zero so that
  // every token value has exactly one spelling.
  return (Base64UrlValue(token.back()) & 0x0F) == 0;
}

Result<pairingLink> parsePairingLink(std::string_view link) {
  auto u = ParseUrl(TrimUnicodeSpace(link));
  if (!u) return InvalidLink();
  if (u->scheme != "https" || u->has_userinfo || u->Hostname().empty() || u->has_query || u->path != "/") {
    return InvalidLink();
  }
  std::string_view frag = u->fragment;
  if (frag.size() < 5 || frag.substr(0, 5) != "pair=") return InvalidToken();
  std::string_view token = frag.substr(5);
  if (!validPairingToken(token)) return InvalidToken();
  std::string base = "https://" + u->HostPort();
  return pairingLink{base + "/api/pairings/redeem", base + "/api/cameras/resolve", std::string(token)};
}

std::string redeemRequestBody(const std::string& token, bool cameraLink) {
  json::Value body = json::Value::object();
  body["token"] = token;
  body["role"] = "agent";
  if (cameraLink) body["device_link"] = true;
  return CompactJSON(body);
}

Result<pairedNode> redeemLink(const Scope& scope, const http::Client& client, std::string_view link,
                              bool cameraLink) {
  auto parsed = parsePairingLink(link);
  if (!parsed) return parsed.error();

  http::Request req;
  req.method = "POST";
  req.url = parsed->redeemURL;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = redeemRequestBody(parsed->token, cameraLink);
  auto resp = client.Do(scope, req, kRedeemBodyLimit);
  if (!resp) return Error::Wrap(resp.error(), "contact pairing server");
  if (resp->status != 200) return Error::New(fmt::format("pairing server returned HTTP {}", resp->status));

  auto v = json::ParseFirst(resp->body);
  if (!v) return Error::New("invalid pairing response");
  auto decoded = pairedNodeFromJSON(*v);
  if (!decoded) return Error::New("invalid pairing response");
  pairedNode n = std::move(*decoded);
  if (!valid(n) || n.AuthKey.empty()) return Error::New("pairing server returned incomplete credentials");
  if (cameraLink) {
    if (n.CameraID.empty() || n.CameraName.empty() || n.CameraAccess.size() != kCameraAccessBytes) {
      return Error::New("the link does not identify a camera; create a new link from that camera");
    }
    n.CameraEndpoint = parsed->cameraDetailsURL;
  }
  return n;
}

}  // namespace kiv::pairing
