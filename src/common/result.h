// Error values that cross the command boundary, and Result<T>.
#pragma once

#include <optional>
#include <ostream>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace velmor {

// Error value of the workspace commands: {"code", "message"}.
struct NativeError {
  std::string code;
  std::string message;
  bool operator==(const NativeError&) const = default;
};

// Error value of the tunnel commands: {"code", "message", "retryable"}.
struct TunnelError {
  std::string code;
  std::string message;
  bool retryable = false;
  bool operator==(const TunnelError&) const = default;
};

// What a command owes the page when it fails: a bare text (sent as a JSON
// string), a NativeError or a TunnelError (sent as objects).
using ErrorValue = std::variant<std::string, NativeError, TunnelError>;

nlohmann::json error_to_json(const ErrorValue& e);
// Human-readable text of any error value (its message).
std::string error_text(const ErrorValue& e);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}                // NOLINT
  Result(NativeError e) : v_(std::in_place_index<1>, ErrorValue(std::move(e))) {}  // NOLINT
  Result(TunnelError e) : v_(std::in_place_index<1>, ErrorValue(std::move(e))) {}  // NOLINT
  static Result fail(ErrorValue e) { return Result(Tag{}, std::move(e)); }
  static Result fail_text(std::string text) { return Result(Tag{}, ErrorValue(std::move(text))); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const ErrorValue& error() const { return std::get<1>(v_); }
  ErrorValue&& take_error() && { return std::get<1>(std::move(v_)); }

 private:
  struct Tag {};
  Result(Tag, ErrorValue e) : v_(std::in_place_index<1>, std::move(e)) {}
  std::variant<T, ErrorValue> v_;
};

// A result with no value.
using Status = Result<std::monostate>;
inline Status ok_status() { return Status(std::monostate{}); }

// Shorthand for a failing result from a bare text.
struct TextError {
  std::string text;
  template <class T>
  operator Result<T>() const {
    return Result<T>::fail_text(text);
  }  // NOLINT
};
inline TextError text_error(std::string t) { return TextError{std::move(t)}; }

// How a result prints in a failing test: its error (as the page would get it),
// or its value where the value prints.
template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r.ok()) {
    *os << "error " << error_to_json(r.error()).dump();
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    *os << "ok";
  } else if constexpr (requires(std::ostream & o, const T& v) { o << v; }) {
    *os << "ok " << r.value();
  } else {
    *os << "ok";
  }
}

}  // namespace velmor
