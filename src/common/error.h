// Errors as values. An Error is either empty (success) or a message with an
// optional system error code and an optional cause, so a message reads from
// the outside in ("capture: connect to 100.64.0.2:8080: connection refused")
// while a caller can still ask whether a missing file sits somewhere inside.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace kiv {

class Error {
 public:
  Error() = default;  // no error

  // A leaf error with this text.
  static Error New(std::string message);
  // A leaf error for a system error code; the text is the system's
  // ("no such file or directory"), or "context: text" when context is given.
  static Error FromErrno(int errnum, std::string_view context = {});
  static Error FromCode(std::error_code code, std::string_view context = {});
  // "prefix: cause" with the cause kept reachable. An empty cause stays empty.
  static Error Wrap(const Error& cause, std::string_view prefix);
  // A new text of the caller's choosing that still keeps the cause reachable.
  static Error WithCause(std::string message, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty when there is no error.
  const std::string& message() const;
  // The error this one wraps, or an empty Error.
  Error cause() const;
  // The innermost error of the chain (itself when it wraps nothing).
  Error root() const;
  // The first system error code found along the chain, or an empty code.
  std::error_code code() const;
  // True when the chain holds this system condition (e.g. no_such_file_or_directory).
  bool Is(std::errc condition) const;
  // True when the chain holds an error made by this exact sentinel.
  bool Is(const Error& sentinel) const;

 private:
  struct Node {
    std::string message;
    std::error_code code;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kiv
