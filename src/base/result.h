#pragma once
// Result<T>: a value or an AppError. Errors are values; nothing is thrown
// across module boundaries.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/app_error.h"

namespace qh {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(AppError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  AppError& error() & { assert(!ok()); return std::get<1>(v_); }
  const AppError& error() const& { assert(!ok()); return std::get<1>(v_); }
  AppError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Adds a context message to an error; no effect on a value.
  Result&& context(std::string message) && {
    if (!ok()) std::get<1>(v_).context(std::move(message));
    return std::move(*this);
  }

 private:
  std::variant<T, AppError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(AppError error) : err_(std::move(error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }

  AppError& error() & { assert(!ok()); return *err_; }
  const AppError& error() const& { assert(!ok()); return *err_; }
  AppError&& error() && { assert(!ok()); return std::move(*err_); }

  Result&& context(std::string message) && {
    if (err_) err_->context(std::move(message));
    return std::move(*this);
  }

 private:
  std::optional<AppError> err_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace qh

// Returns the error of a Result expression from the enclosing function.
#define QH_TRY_STATUS(expr)                                   \
  do {                                                        \
    auto qh_try_result_ = (expr);                             \
    if (!qh_try_result_.ok()) return std::move(qh_try_result_).error(); \
  } while (0)

// Declares `var` from the value of a Result expression, or returns its error.
#define QH_TRY_ASSIGN(var, expr)                              \
  auto var##_qh_result_ = (expr);                             \
  if (!var##_qh_result_.ok()) return std::move(var##_qh_result_).error(); \
  auto var = std::move(var##_qh_result_).value()
