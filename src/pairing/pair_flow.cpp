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
  std::fflush(c.err);
}

// The line holds the pairing server's words: written whole, NUL bytes
// included, and escaped when it goes to a terminal.
void PrintLine(const Console& c, const std::string& line) { (void)PrintPeerText(c.out, line); }

}  // namespace

std::optional<std::string> readLinkLine(FILE* in) {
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
      if (line.size() + 1 > kMaxLinkLine) return std::nullopt;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (line.size() >= kMaxLinkLine) return std::nullopt;
    line.push_back(static_cast<char>(ch));
  }
}

http::Client deviceHTTP() { return http::Client(10s); }
http::Client agentHTTP() { return http::Client(15s); }

std::string cameraDigest(const std::string& endpoint, const std::string& cameraID) {
  std::string input = endpoint + "\n" + cameraID;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

Error pairAgent(const Scope& scope, const std::string& stateDir, const Console& console) {
  pairedNode node;
  auto saved = readPairedNode(stateDir);
  if (saved) {
    node = std::move(*saved);
  } else if (saved.error().Is(std::errc::no_such_file_or_directory)) {
    if (Error e = MkdirAll(stateDir, 0700)) return e;
    Prompt(console, "Paste Agent pairing link: ");
    auto line = readLinkLine(console.in);
    if (!line) return Error::New("no pairing link received");
    auto redeemed = redeemLink(scope, agentHTTP(), *line, false);
    if (!redeemed) return redeemed.error();
    if (Error e = savePairedNode(stateDir, true, *redeemed)) return Error::Wrap(e, "save pairing");
    node = std::move(*redeemed);
  } else {
    return saved.error();
  }

  auto started = startPairedNode(scope, stateDir, node);
  if (!started) return started.error();
  PrintLine(console, fmt::format("Paired as {} ({})\n", node.Hostname, (*started)->IPv4()));
  started->Release();
  return {};
}

Error pairCamera(const Scope& scope, const std::string& stateDir, const Console& console) {
  Prompt(console, "Paste camera connection link: ");
  auto line = readLinkLine(console.in);
  if (!line) return Error::New("no connection link received");
  auto redeemed = redeemLink(scope, deviceHTTP(), *line, true);
  if (!redeemed) return redeemed.error();

  std::string dir =
      filepath::Join(filepath::Join(stateDir, "cameras"), cameraDigest(redeemed->CameraEndpoint, redeemed->CameraID));
  if (Error e = MkdirAll(dir, 0700)) return e;

  pairedNode node;
  auto saved = readPairedNode(dir);
  if (saved) {
    // Paired before: the earlier pairing and its node identity win.
    node = std::move(*saved);
  } else if (saved.error().Is(std::errc::no_such_file_or_directory)) {
    if (Error e = savePairedNode(dir, true, *redeemed)) return Error::Wrap(e, "save camera pairing");
    node = std::move(*redeemed);
  } else {
    return saved.error();
  }

  auto started = startPairedNode(scope, dir, node);
  if (!started) return started.error();
  PrintLine(console, fmt::format("Paired camera {}\n", Quote(node.CameraName)));
  started->Release();
  return {};
}

}  // namespace kiv::pairing
