/*
 * Turns a pasted link into a saved pairing and a first node start. Both flows read a line, redeem
 * it, save the record and only then start the node, so a failed start leaves the pairing on disk.
 * They differ in when they look for an earlier pairing: the agent flow does so before asking for a
 * link, the camera flow after redeeming one.
 */
#include "pairing/pair_flow.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "common/console.h"
#include "common/filepath.h"
#include "common/quote.h"
#include "common/files.h"
#include "pairing/pairing_link.h"
#include "pairing/start_paired_node.h"

namespace kiv::pairing {

namespace {

using namespace std::chrono_literals;

void Prompt(const Console& c, const char* text) {
  std::fputs(text, c.err);
  // The prompt has no line feed, so a buffered stream could hold it back while the program waits
  // for input.
  std::fflush(c.err);
}

// The line holds the pairing server's words: written whole, NUL bytes
// included, and escaped when it goes to a terminal.
void PrintLine(const Console& c, const std::string& line) { (void)PrintPeerText(c.out, line); }

}  // namespace

std::optional<std::string> ReadLinkLine(FILE* in) {
  std::string line;
  for (;;) {
    int ch = std::fgetc(in);
    if (ch == EOF) {
      // A read failure or an empty rest gives no line; the last line
      // without a line feed must leave room for one.
      if (std::ferror(in) || line.empty() || line.size() >= kMaxLinkLine) return std::nullopt;
      if (line.back() == '\r') line.pop_back();
      return line;
    }
    if (ch == '\n') {
      // The limit counts the line feed and a carriage return: 65535 bytes plus the line feed pass,
      // 65536 do not. A blank line gives an empty string, not nullopt.
      if (line.size() + 1 > kMaxLinkLine) return std::nullopt;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (line.size() >= kMaxLinkLine) return std::nullopt;
    line.push_back(static_cast<char>(ch));
  }
}

http::Client DeviceHttp() { return http::Client(10s); }
http::Client AgentHttp() { return http::Client(15s); }

std::string CameraDigest(const std::string& endpoint, const std::string& camera_id) {
  // The line feed keeps the two parts apart; without it "ab" with "c" and "a" with "bc" would
  // share a directory.
  std::string input = endpoint + "\n" + camera_id;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string hex;
  hex.reserve(2 * sizeof digest);
  // Two digits with a leading zero, so byte 10 gives "0a" and the length stays 64.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

Error PairAgent(const Scope& scope, const std::string& state_dir, const Console& console) {
  PairedNode node;
  auto saved = ReadPairedNode(state_dir);
  if (saved) {
    node = std::move(*saved);
  } else if (saved.error().Is(std::errc::no_such_file_or_directory)) {
    // Made before the prompt, so a directory that cannot be created is reported before a link is
    // used. Mode 0700 keeps the stored keys to the owner.
    if (Error e = MkdirAll(state_dir, 0700)) return e;
    Prompt(console, "Paste Agent pairing link: ");
    auto line = ReadLinkLine(console.in);
    if (!line) return Error::New("no pairing link received");
    auto redeemed = RedeemLink(scope, AgentHttp(), *line, false);
    if (!redeemed) return redeemed.error();
    // Exclusive: if another run saved a pairing since the check above, this fails instead of
    // replacing it.
    if (Error e = SavePairedNode(state_dir, true, *redeemed)) return Error::Wrap(e, "save pairing");
    node = std::move(*redeemed);
  } else {
    return saved.error();
  }

  auto started = StartPairedNode(scope, state_dir, node);
  if (!started) return started.error();
  // The address is read from the running node, so this comes before Release.
  PrintLine(console, fmt::format("Paired as {} ({})\n", node.hostname, (*started)->IPv4()));
  started->Release();
  return {};
}

Error PairCamera(const Scope& scope, const std::string& state_dir, const Console& console) {
  Prompt(console, "Paste camera connection link: ");
  auto line = ReadLinkLine(console.in);
  if (!line) return Error::New("no connection link received");
  // Redeeming comes first because the directory name is derived from the endpoint and camera ID in
  // the reply.
  auto redeemed = RedeemLink(scope, DeviceHttp(), *line, true);
  if (!redeemed) return redeemed.error();

  std::string dir =
      filepath::Join(filepath::Join(state_dir, "cameras"), CameraDigest(redeemed->camera_endpoint, redeemed->camera_id));
  if (Error e = MkdirAll(dir, 0700)) return e;

  PairedNode node;
  auto saved = ReadPairedNode(dir);
  if (saved) {
    // Paired before: the earlier pairing and its node identity win.
    node = std::move(*saved);
  } else if (saved.error().Is(std::errc::no_such_file_or_directory)) {
    if (Error e = SavePairedNode(dir, true, *redeemed)) return Error::Wrap(e, "save camera pairing");
    node = std::move(*redeemed);
  } else {
    return saved.error();
  }

  auto started = StartPairedNode(scope, dir, node);
  if (!started) return started.error();
  PrintLine(console, fmt::format("Paired camera {}\n", Quote(node.camera_name)));
  started->Release();
  return {};
}

}  // namespace kiv::pairing
