/*
 * Builds errors as immutable, shared nodes linked from outer message to inner cause. Copying an
 * Error shares its node, and the queries walk the links outwards in.
 */
#include "common/error.h"

#include <cstring>

namespace kiv {

namespace {
// message() returns a reference, so the empty text needs an object that outlives the call.
const std::string kEmpty;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, nullptr}));
}

Error Error::FromCode(std::error_code code, std::string_view context) {
  // The system's own text, lower-cased first letter as Unix tools print it.
  std::string text = code.message();
  // "No such file" becomes "no such file", while a text starting with two capitals, such as an
  // acronym, is kept.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  if (!context.empty()) text = std::string(context) + ": " + text;
  return Error(std::make_shared<const Node>(Node{std::move(text), code, nullptr}));
}

Error Error::FromErrno(int errnum, std::string_view context) {
  return FromCode(std::error_code(errnum, std::generic_category()), context);
}

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return Error();
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, cause.node_}));
}

Error Error::WithCause(std::string message, const Error& cause) {
  // Unlike Wrap, this makes an error even when the cause is empty.
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, cause.node_}));
}

const std::string& Error::message() const { return node_ ? node_->message : kEmpty; }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

Error Error::root() const {
  if (!node_) return Error();
  auto n = node_;
  while (n->cause) n = n->cause;
  return Error(n);
}

std::error_code Error::code() const {
  for (auto n = node_; n; n = n->cause) {
    if (n->code) return n->code;
  }
  return {};
}

bool Error::Is(std::errc condition) const {
  for (auto n = node_; n; n = n->cause) {
    // Comparing with a condition rather than a code lets codes from other categories match if they
    // map to it.
    if (n->code && n->code == std::make_error_condition(condition)) return true;
  }
  return false;
}

bool Error::Is(const Error& sentinel) const {
  // An empty sentinel matches only an empty error.
  if (!sentinel.node_) return !node_;
  for (auto n = node_; n; n = n->cause) {
    // Compares node identity, not text: a second New("EOF") would not match.
    if (n == sentinel.node_) return true;
  }
  return false;
}

}  // namespace kiv
