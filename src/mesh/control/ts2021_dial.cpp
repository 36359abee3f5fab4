/*
 * Gets from a login URL to a plaintext stream that carries HTTP/2. FetchServerKey asks for the
 * server's public key on a connection of its own; DialNoise takes such a key and opens another
 * connection, where an HTTP upgrade carries the Noise initiation. In both, a CloseOnScopeEnd makes
 * blocking reads and writes end with the scope, and ScopeError turns the resulting timeout or
 * closed error back into the scope's own. DialNoise hands bytes read too far at one layer to the
 * next.
 */
#include "mesh/control/ts2021_dial.h"

#include <sodium.h>

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/quote.h"
#include "common/tcp.h"
#include "mesh/tls/tls_conn.h"
#include "mesh/http1/body.h"
#include "mesh/http1/head.h"
#include "mesh/http1/upgrade.h"
#include "mesh/tailcfg/key_text.h"
#include "mesh/control/noise_conn.h"
#include "mesh/control/scope_close.h"

namespace kiv::mesh {
namespace {

constexpr size_t kMaxKeyBody = 64 * 1024;
constexpr auto kConnectTimeout = std::chrono::seconds(30);

// Uses the standard alphabet with padding. libsodium's length includes the closing NUL, which the
// resize removes: the 101-byte initiation needs a 137-byte buffer and gives 136 characters.
std::string Base64Std(std::span<const uint8_t> data) {
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A connection deadline taken from the scope may fire a moment before the
// scope itself ends; either way the caller's deadline is what passed.
Error ScopeError(const Scope& scope, const Error& err) {
  // Ending the scope shows up on the connection as a timeout or a close, so only these two are
  // translated; other errors pass unchanged.
  if (!err.Is(TimeoutError()) && !err.Is(ClosedError())) return err;
  if (scope.Done()) return scope.Err();
  auto deadline = scope.Deadline();
  if (deadline && Clock::now() >= *deadline) return Scope::DeadlineExceeded();
  return err;
}

}  // namespace

Result<ControlUrl> ControlUrl::Parse(std::string_view url) {
  ControlUrl u;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Error::New("control URL " + Quote(url) + " lacks a scheme");
  u.scheme = std::string(url.substr(0, sep));
  for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.scheme != "http" && u.scheme != "https") {
    return Error::New("control URL " + Quote(url) + ": scheme must be http or https");
  }
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return Error::New("control URL " + Quote(url) + " must not hold user info");
  u.authority = std::string(rest);
  u.port = u.tls() ? 443 : 80;
  std::string_view host = rest;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Error::New("control URL " + Quote(url) + ": bad IPv6 host");
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return Error::New("control URL " + Quote(url) + ": bad port");
  } else {
    size_t colon = rest.rfind(':');
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  // Both branches leave rest empty or starting with the port's colon. All that follows the colon
  // must be a number from 1 to 65535, so a bare colon, 80x, 0 and 70000 are refused.
  if (!rest.empty()) {
    std::string_view p = rest.substr(1);
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || v == 0 || v > 65535) {
      return Error::New("control URL " + Quote(url) + ": bad port");
    }
    u.port = static_cast<uint16_t>(v);
  }
  if (host.empty()) return Error::New("control URL " + Quote(url) + " lacks a host");
  u.host = std::string(host);
  return u;
}

Result<std::unique_ptr<Conn>> DialControlHost(const Scope& scope, const ControlUrl& url, const TlsOptions& tls) {
  if (!url.tls()) {
    TcpDialer dialer;
    return dialer.DialContext(scope, "tcp", JoinHostPort(url.host, url.port));
  }
  // For https the TCP socket is opened first, with a 30-second connect limit beside the scope, and
  // is then wrapped in TLS with the URL's host, without brackets, as the server name.
  auto fd = DialTcp(scope, url.host, url.port, {.connect_timeout = kConnectTimeout});
  if (!fd) return fd.error();
  tls::ClientOptions opts;
  opts.server_name = url.host;
  opts.ca_file = tls.ca_file;
  auto conn = tls::TlsConn::Client(scope, *fd, opts);
  if (!conn) return conn.error();
  return std::unique_ptr<Conn>(std::move(*conn));
}

Result<crypto::PublicKey> FetchServerKey(const Scope& scope, const ControlUrl& url, uint16_t version,
                                         const TlsOptions& tls) {
  auto conn = DialControlHost(scope, url, tls);
  if (!conn) return Error::Wrap(conn.error(), "fetch control key");
  // Declared after conn so that it is destroyed first, since its destructor still touches the
  // connection.
  CloseOnScopeEnd guard(scope, **conn);
  std::string req = http1::FormatRequestHead("GET", "/key?v=" + std::to_string(version),
                                             {{"Host", url.authority},
                                              {"User-Agent", "kiv-mesh"},
                                              {"Accept", "application/json"},
                                              {"Connection", "close"}});
  auto wrote = (*conn)->Write(req.data(), req.size());
  if (!wrote) return Error::Wrap(ScopeError(scope, wrote.error()), "fetch control key");
  std::string leftover;
  auto text = http1::ReadHead(**conn, leftover);
  if (!text) return Error::Wrap(ScopeError(scope, text.error()), "fetch control key");
  auto head = http1::ParseResponseHead(*text);
  if (!head) return Error::Wrap(head.error(), "fetch control key");
  // The body is read before the status is checked so that a failure can quote up to 200 bytes of
  // the server's answer.
  auto body = http1::ReadBody(**conn, *head, std::move(leftover), kMaxKeyBody);
  if (!body) return Error::Wrap(ScopeError(scope, body.error()), "fetch control key");
  if (head->status != 200) {
    return Error::New("fetch control key: server answered " + std::to_string(head->status) + ": " +
                      Quote(body->substr(0, 200)));
  }
  // With exceptions turned off, broken JSON comes back as a discarded value and gets the same
  // error as a reply that is not an object.
  auto doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Error::New("fetch control key: control server is too old; no noise key");
  }
  auto it = doc.find("publicKey");
  if (it == doc.end() || !it->is_string()) return Error::New("fetch control key: control server is too old; no noise key");
  auto key = ParseKeyText(kMachinePublicPrefix, it->get<std::string>());
  if (!key) return Error::Wrap(key.error(), "fetch control key");
  if (key->IsZero()) return Error::New("fetch control key: control server is too old; no noise key");
  return *key;
}

// The initiation travels in a header of the upgrade request, so the Noise response can directly
// follow the HTTP head. If server_key is not this server's own, the handshake fails.
Result<std::unique_ptr<Conn>> DialNoise(const Scope& scope, const ControlUrl& url, uint16_t version,
                                        const crypto::SecretKey& machine_key, const crypto::PublicKey& server_key,
                                        const TlsOptions& tls) {
  auto init = NoiseInitiator::Start(version, machine_key, server_key);
  if (!init) return init.error();
  auto conn = DialControlHost(scope, url, tls);
  if (!conn) return Error::Wrap(conn.error(), "dial control");
  std::unique_ptr<NoiseConn> noise;
  {
    // The guard lives only in this block, while noise is declared outside it. On success the
    // connection therefore outlives the guard, whose destructor clears the deadlines, and the
    // returned stream is no longer bound to the scope.
    CloseOnScopeEnd guard(scope, **conn);
    std::string req = http1::FormatRequestHead("POST", "/ts2021",
                                               {{"Host", url.authority},
                                                {"User-Agent", "kiv-mesh"},
                                                {"Upgrade", "tailscale-control-protocol"},
                                                {"Connection", "upgrade"},
                                                {"X-Tailscale-Handshake", Base64Std(init->Initiation())},
                                                {"Content-Length", "0"}});
    auto wrote = (*conn)->Write(req.data(), req.size());
    if (!wrote) return Error::Wrap(ScopeError(scope, wrote.error()), "control upgrade");
    std::string leftover;
    auto text = http1::ReadHead(**conn, leftover);
    if (!text) return Error::Wrap(ScopeError(scope, text.error()), "control upgrade");
    auto head = http1::ParseResponseHead(*text);
    if (!head) return Error::Wrap(head.error(), "control upgrade");
    if (!http1::Switched(*head)) {
      auto body = http1::ReadBody(**conn, *head, std::move(leftover), 4096);
      std::string detail = body ? ": " + Quote(body->substr(0, 200)) : "";
      return Error::New("control upgrade: server answered " + std::to_string(head->status) + detail);
    }
    if (!http1::UpgradeIs(*head, "tailscale-control-protocol")) {
      return Error::New("control upgrade: server switched to " + Quote(head->Get("Upgrade")));
    }
    std::vector<uint8_t> raw(leftover.begin(), leftover.end());
    // Three bytes tell the messages apart. An error is complete at 3 plus its own length (03 00 0a
    // waits for 13 bytes), anything else at 51; waiting for 51 in both cases could hang on a short
    // error.
    while (raw.size() < 3 || (raw[0] == kNoiseTypeError && raw.size() < 3u + (raw[1] << 8 | raw[2])) ||
           (raw[0] != kNoiseTypeError && raw.size() < kNoiseResponseSize)) {
      uint8_t chunk[4096];
      auto n = (*conn)->Read(chunk, sizeof chunk);
      if (!n) return Error::Wrap(ScopeError(scope, n.error()), "control handshake");
      raw.insert(raw.end(), chunk, chunk + *n);
    }
    if (raw[0] == kNoiseTypeError) {
      std::string msg(raw.begin() + 3, raw.begin() + 3 + (raw[1] << 8 | raw[2]));
      return Error::New("control handshake: server refused: " + Quote(msg));
    }
    // Finish accepts exactly 51 bytes. Those after them already belong to transport records and go
    // to NoiseConn as leftover; losing them would put the record stream out of step.
    auto session = init->Finish(std::span(raw.data(), kNoiseResponseSize));
    if (!session) return Error::Wrap(session.error(), "control handshake");
    std::vector<uint8_t> rest(raw.begin() + kNoiseResponseSize, raw.end());
    noise = std::make_unique<NoiseConn>(std::move(*conn), std::move(*session), std::move(rest));

    // The early payload is optional: without its magic, the nine bytes are
    // the head of the server's first HTTP/2 frame and go back to the stream.
    uint8_t hdr[kEarlyPayloadHeaderSize];
    if (Error err = ReadFull(*noise, hdr, sizeof hdr)) return Error::Wrap(ScopeError(scope, err), "control early payload");
    if (std::memcmp(hdr, kEarlyPayloadMagic, sizeof kEarlyPayloadMagic) == 0) {
      // After the 5 magic bytes come 4 of big-endian length: 00 00 01 00 is 256. The limit is
      // checked before the buffer is allocated, as the server chooses the length.
      uint32_t len = uint32_t{hdr[5]} << 24 | uint32_t{hdr[6]} << 16 | uint32_t{hdr[7]} << 8 | hdr[8];
      if (len > kMaxEarlyPayload) return Error::New("control early payload: too large");
      // The content is not used, but it has to be read off so that the returned stream starts at
      // the first HTTP/2 byte.
      std::vector<uint8_t> payload(len);
      if (len > 0) {
        if (Error err = ReadFull(*noise, payload.data(), len)) {
          return Error::Wrap(ScopeError(scope, err), "control early payload");
        }
      }
    } else {
      noise->Unread(std::vector<uint8_t>(hdr, hdr + sizeof hdr));
    }
  }
  return std::unique_ptr<Conn>(std::move(noise));
}

}  // namespace kiv::mesh
