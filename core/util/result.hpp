// Result<T> and Error: the error values every fallible call returns. Values only; no thread contract.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick {

enum class ErrorCode {
  kUnknown,
  kInvalidArgument,
  kNotFound,
  kAlreadyExists,
  kIo,
  kDatabase,
  kBusy,
  kNetwork,
  kHttp,
  kParse,
  kTimeout,
  kUnsupported,
  kInternal,
};

// An error with a message chain: the outermost message first, then each cause.
// to_string() prints them joined by ": " ("failed to open memory db: unable to open file").
class Error {
 public:
  Error(ErrorCode code, std::string message) : code_(code) { chain_.push_back(std::move(message)); }
  explicit Error(std::string message) : Error(ErrorCode::kUnknown, std::move(message)) {}

  ErrorCode code() const { return code_; }
  // The outermost message only.
  const std::string& message() const { return chain_.front(); }
  // Outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  std::string to_string() const;

  // A new error whose outermost message is `context` and whose causes are this error's chain.
  Error wrap(std::string context) const&;
  Error wrap(std::string context) &&;

 private:
  ErrorCode code_;
  std::vector<std::string> chain_;
};

inline std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

inline Error Error::wrap(std::string context) const& {
  Error e = *this;
  return std::move(e).wrap(std::move(context));
}

inline Error Error::wrap(std::string context) && {
  chain_.insert(chain_.begin(), std::move(context));
  return std::move(*this);
}

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(!ok()); return *e_; }
  Error&& error() && { assert(!ok()); return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace tarnwick

#define TW_CONCAT_INNER_(a, b) a##b
#define TW_CONCAT_(a, b) TW_CONCAT_INNER_(a, b)

// Returns the error of a Result/Status expression from the enclosing function.
#define TW_TRY(expr)                                     \
  do {                                                   \
    auto&& tw_try_result_ = (expr);                      \
    if (!tw_try_result_.ok()) {                          \
      return std::move(tw_try_result_).error();          \
    }                                                    \
  } while (0)

// Declares or assigns `lhs` from a Result expression, returning its error when it failed.
#define TW_ASSIGN_OR_RETURN(lhs, expr) \
  TW_ASSIGN_OR_RETURN_IMPL_(TW_CONCAT_(tw_result_, __LINE__), lhs, expr)
#define TW_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) {                                \
    return std::move(tmp).error();                \
  }                                               \
  lhs = std::move(tmp).value()
