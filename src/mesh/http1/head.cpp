/*
 * Reads, parses and writes the part of an HTTP message before its body. ReadHead cuts the raw text
 * off the stream and hands back the surplus bytes, which the caller must pass on to whatever reads
 * next. The two parsers take that text, check the first line in their own way and share
 * ParseHeaders for the rest; the two formatters likewise share AppendHeaders.
 */
#include "mesh/http1/head.h"

#include <charconv>

#include "common/equal_fold.h"
#include "mesh/http1/text.h"

namespace kiv::mesh::http1 {
namespace {

// The header lines after the first line, up to the blank line or the end.
Error ParseHeaders(std::string_view text, Head& head) {
  while (!text.empty()) {
    size_t eol = text.find("\r\n");
    // Without a CRLF, eol is npos and the line is all the remaining text, so a last header needs
    // no line end.
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 2);
    if (line.empty()) break;
    size_t colon = line.find(':');
    // This also refuses a folded continuation line that has no colon.
    if (colon == std::string_view::npos || colon == 0) return Error::New("malformed HTTP header line");
    // Only the first colon splits, so "Host: a:80" gives the value "a:80".
    head.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                              std::string(TrimSpace(line.substr(colon + 1))));
  }
  return {};
}

// What follows the first line.
std::string_view AfterFirstLine(std::string_view text) {
  size_t eol = text.find("\r\n");
  return eol == std::string_view::npos ? std::string_view() : text.substr(eol + 2);
}

void AppendHeaders(std::string& out, const Headers& headers) {
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // Written even when there are no headers, since the blank line ends the head.
  out += "\r\n";
}

}  // namespace

// A header present with an empty value looks the same to the caller as an absent one.
std::string Head::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

Result<std::string> ReadHead(Conn& conn, std::string& leftover, size_t max) {
  std::string buf = std::move(leftover);
  leftover.clear();
  for (;;) {
    // The whole buffer is searched after each read, so a blank line split between two reads is
    // found.
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      leftover = buf.substr(end + 4);
      buf.resize(end + 4);
      return buf;
    }
    if (buf.size() > max) return Error::New("HTTP head too large");
    char chunk[4096];
    auto n = conn.Read(chunk, sizeof chunk);
    if (!n) {
      if (n.error().Is(Eof())) return buf.empty() ? Eof() : UnexpectedEof();
      return n.error();
    }
    buf.append(chunk, *n);
  }
}

std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find("\r\n")); }

Result<Head> ParseResponseHead(std::string_view text) {
  Head head;
  std::string_view line = FirstLine(text);
  // Positions are fixed: in "HTTP/1.1 200" the space is at 8, the code at 9 to 11, and 12
  // characters are the least allowed. The size test comes before line[8] is read.
  if (line.substr(0, 5) != "HTTP/" || line.size() < 12 || line[8] != ' ') return Error::New("malformed HTTP status line");
  auto code = line.substr(9, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + 3, head.status);
  // All three characters must be used up: "20x" stops after two and is refused.
  if (ec != std::errc() || p != code.data() + 3) return Error::New("malformed HTTP status code");
  head.reason = std::string(TrimSpace(line.substr(12)));
  if (Error err = ParseHeaders(AfterFirstLine(text), head)) return err;
  return head;
}

Result<Head> ParseRequestHead(std::string_view text) {
  Head head;
  std::string_view line = FirstLine(text);
  // The method ends at the first space and the version starts after the last, so a target with
  // spaces inside stays whole. With one space or none, both searches agree and the line is
  // refused.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || line.substr(sp2 + 1, 5) != "HTTP/") {
    return Error::New("malformed HTTP request line");
  }
  head.method = std::string(line.substr(0, sp1));
  head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (Error err = ParseHeaders(AfterFirstLine(text), head)) return err;
  return head;
}

std::string FormatRequestHead(std::string_view method, std::string_view target, const Headers& headers) {
  std::string out;
  out += method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\n";
  AppendHeaders(out, headers);
  return out;
}

std::string FormatResponseHead(int status, std::string_view reason, const Headers& headers) {
  // The space after the status stays even when reason is empty, and ParseResponseHead accepts such
  // a line.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason;
  out += "\r\n";
  AppendHeaders(out, headers);
  return out;
}

}  // namespace kiv::mesh::http1
