#pragma once
// The one error value of the code base: a message, optionally a system error code, and an
// optional cause that stays attached when a caller adds context ("dial: " + cause).
// A default-constructed Error means "no error"; errors are values and never thrown.

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace support {

class Error {
 public:
  Error() = default;
  // A plain error with no cause.
  explicit Error(std::string message);

  // An error for a system or library error code; the message defaults to the code's own text.
  static Error FromCode(std::error_code code, std::string message = {});

  // Adds context around a cause: the message is prefix + the cause's message + suffix, and the
  // cause stays attached (Is/Has find it). Wrapping "no error" gives "no error".
  static Error Wrap(std::string_view prefix, const Error& cause, std::string_view suffix = {});

  // True when this is an error.
  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool Ok() const noexcept { return node_ == nullptr; }

  // The full message; empty for "no error".
  const std::string& message() const noexcept;
  // The wrapped cause; "no error" when there is none.
  Error Cause() const;
  // The first error code found along the chain of causes.
  std::error_code Code() const noexcept;

  // True when `target` is this error or one of its causes (identity, as for sentinel errors).
  bool Is(const Error& target) const noexcept;
  // True when this error or one of its causes carries `code`.
  bool Has(std::error_code code) const noexcept;

 private:
  struct Node {
    std::string message;
    std::error_code code;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error, as returned by operations that can fail.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) { assert(error_); }  // NOLINT

  bool Ok() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return Ok(); }

  const Error& error() const noexcept { return error_; }
  T& value() & { assert(value_); return *value_; }
  const T& value() const& { assert(value_); return *value_; }
  T&& value() && { assert(value_); return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace support
