// Error values: one-line messages returned beside results instead of exceptions.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace qv {

// An error is absent (the default) or carries a one-line message.
class Error {
 public:
  Error() = default;

  // An error with the given message.
  static Error make(std::string message) {
    Error e;
    e.set_ = true;
    e.message_ = std::move(message);
    return e;
  }

  // True when there is no error.
  bool ok() const { return !set_; }

  // The message text ("" when no error).
  const std::string& message() const { return message_; }

  // The same error with `prefix` put in front of its message ("config error: ...").
  Error wrap(std::string_view prefix) const {
    if (!set_) return *this;
    return make(std::string(prefix) + message_);
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.set_ == b.set_ && a.message_ == b.message_;
  }

 private:
  bool set_ = false;
  std::string message_;
};

// An error whose message is formatted with {fmt}.
template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::make(fmt::format(f, std::forward<Args>(args)...));
}

// A value together with an error, as operations return them: `auto [v, err] = op();`.
// Where the error is set the value is whatever the operation documents (often empty).
template <typename T>
struct Result {
  T value{};
  Error error;

  // True when the operation succeeded (no error).
  bool ok() const { return error.ok(); }
};

}  // namespace qv
