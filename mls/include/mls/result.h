// A value or an error text: the result type of every fallible operation in
// the MLS implementation and the engine.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace mls {

// The error side of a Result: a display text naming what failed.
struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : ok_(false), error_(std::move(error)) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_.message; }
  Error take_error() && { return std::move(error_); }

 private:
  bool ok_ = true;
  Error error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace mls

// Propagates an error: evaluates `expr` (a Result) and returns its error from
// the enclosing function when it failed.
#define MLS_TRY_STATUS(expr)                                  \
  do {                                                        \
    auto&& mls_try_r_ = (expr);                               \
    if (!mls_try_r_.ok()) return std::move(mls_try_r_).take_error(); \
  } while (0)

// Declares `var` from a Result's value, or returns its error.
#define MLS_TRY_CONCAT_INNER(a, b) a##b
#define MLS_TRY_CONCAT(a, b) MLS_TRY_CONCAT_INNER(a, b)
#define MLS_TRY_ASSIGN(var, expr) MLS_TRY_ASSIGN_IMPL(MLS_TRY_CONCAT(mls_try_v_, __LINE__), var, expr)
#define MLS_TRY_ASSIGN_IMPL(tmp, var, expr)             \
  auto tmp = (expr);                                    \
  if (!tmp.ok()) return std::move(tmp).take_error();   \
  var = std::move(tmp).value()
