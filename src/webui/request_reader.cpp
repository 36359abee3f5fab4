/*
 * Builds one HttpRequest from bytes that arrive in pieces. The caller keeps the buffer and passes
 * it to Feed, which removes what the parser consumed and answers kMore, kDone or kFailed. The last
 * two are final, and bytes behind a complete request stay in the buffer. TakeContinue is of use
 * between the end of the head and the end of the body, TakeRequest after kDone.
 */
#include "webui/request_reader.h"

#include <strings.h>

// GCC's sanitizer builds see a boost::optional inside Beast's parser as
// possibly uninitialised after inlining; it is not, and the warning would
// stop the build.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>

namespace kiv::webui {

namespace http = boost::beast::http;

namespace {

// Splits the request target into the decoded path and the raw query.
bool SplitTarget(std::string_view target, std::string* path, std::string* raw_query) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && ::strncasecmp(target.data(), scheme.data(), scheme.size()) == 0) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  raw_query->assign(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  // "+" stays a plus sign in a path; a malformed escape makes Feed fail with 400.
  return PercentDecode(raw_path, false, path);
}

}  // namespace

struct RequestReader::Parser {
  http::request_parser<http::string_body> beast;
};

RequestReader::RequestReader(size_t max_head_bytes, size_t max_body_bytes)
    : parser_(std::make_unique<Parser>()), max_head_bytes_(max_head_bytes) {
  parser_->beast.header_limit(static_cast<std::uint32_t>(max_head_bytes));
  parser_->beast.body_limit(max_body_bytes);
}

// Defined here because unique_ptr needs the complete Parser to delete it.
RequestReader::~RequestReader() = default;

bool RequestReader::HeadDone() const { return parser_->beast.is_header_done(); }

RequestReader::Step RequestReader::Fail(int status) {
  step_ = Step::kFailed;
  fail_status_ = status;
  return step_;
}

RequestReader::Step RequestReader::Feed(std::string* in) {
  if (step_ != Step::kMore) return step_;
  auto& p = parser_->beast;
  try {
    while (!in->empty()) {
      boost::beast::error_code ec;
      bool in_head = !p.is_header_done();
      size_t used = p.put(boost::asio::buffer(in->data(), in->size()), ec);
      in->erase(0, used);
      // Beast takes the head field by field and applies its limit to each
      // call alone; the limit on the whole head is kept here.
      if (in_head) head_bytes_ += used;
      // While the head is unfinished, unconsumed bytes count too: with a limit of 65536, 65000
      // consumed and 600 waiting fail. Once it is finished, the rest is body and doesn't count.
      if (in_head && head_bytes_ + (p.is_header_done() ? 0 : in->size()) > max_head_bytes_) return Fail(431);
      if (ec == http::error::need_more) break;
      if (ec == http::error::header_limit) return Fail(431);
      if (ec == http::error::body_limit) return Fail(413);
      if (ec) return Fail(400);
      if (p.is_done()) break;
      // No progress and no error: without this the loop would spin.
      if (used == 0) break;
    }
  } catch (const std::length_error&) {
    // A single field longer than Beast can store: too large a head.
    return Fail(431);
  } catch (const std::bad_alloc&) {
    return Fail(p.is_header_done() ? 413 : 431);
  } catch (const std::exception&) {
    return Fail(400);
  }
  if (!p.is_header_done()) {
    if (head_bytes_ + in->size() > max_head_bytes_) return Fail(431);
    return step_;
  }
  if (!p.is_done()) return step_;

  try {
    const auto& msg = p.get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() >= 11 ? 11 : 10;
    for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(p.get().body());
    if (!SplitTarget(req.target, &req.path, &req.raw_query)) return Fail(400);
    // HTTP/1.0 connections are not kept alive, even when the client asks.
    keep_alive_ = req.version >= 11 && msg.keep_alive();
    request_ = std::move(req);
  } catch (const std::exception&) {
    return Fail(400);
  }
  step_ = Step::kDone;
  return step_;
}

// Tells whether the client waits for "100 Continue" before sending its body. The first call after
// the head is complete uses up the check, whatever the answer; earlier calls don't.
bool RequestReader::TakeContinue() {
  if (continue_checked_ || !HeadDone()) return false;
  continue_checked_ = true;
  const auto& msg = parser_->beast.get();
  // With the body already complete, nobody is waiting.
  if (msg.version() < 11 || parser_->beast.is_done()) return false;
  auto expect = msg[http::field::expect];
  return expect.size() == 12 && ::strncasecmp(expect.data(), "100-continue", 12) == 0;
}

// Moves the request out, so it can be taken once.
HttpRequest RequestReader::TakeRequest() { return std::move(request_); }

}  // namespace kiv::webui
