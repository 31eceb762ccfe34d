#pragma once
// The one error value of the program: a message, or a wrapped cause, with the
// context added on the way up. Printed outermost context first, each part
// joined by ": ". An error may also carry one typed value (a store's error
// kind, a protocol error) that callers recognise with payload<T>(); context
// added later keeps it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/daemon_error.h"

namespace qh {

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

class AppError {
 public:
  AppError() = default;
  explicit AppError(std::string message) { chain_.push_back(std::move(message)); }

  // An operating-system error (errno value) as its system text.
  static AppError from_errno(int err);
  // An operating-system error with a message in front of it.
  static AppError from_errno(int err, std::string context);
  // A daemon protocol error: its display text, with the kind kept for callers.
  static AppError from_daemon(DaemonError err);

  // Wraps this error in a context message (the new outermost part).
  AppError& context(std::string message) & {
    chain_.insert(chain_.begin(), std::move(message));
    return *this;
  }
  AppError&& context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }

  // The outermost message.
  const std::string& message() const;
  // Every part, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The innermost part (the root cause).
  const std::string& root_cause() const;
  // Message and every cause joined by ": ".
  std::string to_string() const;

  // The errno value of the root cause, when it came from the operating system.
  int os_error() const { return os_error_; }

  // Attaches a typed value, replacing any earlier one. The value is passed
  // through by reference and built once, in its place: a chain of by-value
  // moves of a variant makes GCC 12 read its storage as uninitialized.
  template <typename T>
  AppError& with_payload(T&& value) & {
    payload_ = std::make_shared<const Payload<std::decay_t<T>>>(std::forward<T>(value));
    return *this;
  }
  template <typename T>
  AppError&& with_payload(T&& value) && {
    return std::move(with_payload(std::forward<T>(value)));
  }
  // The attached value when it is a T, else nullptr.
  template <typename T>
  const T* payload() const {
    const auto* held = dynamic_cast<const Payload<T>*>(payload_.get());
    return held ? &held->value : nullptr;
  }

  // The daemon protocol error this error carries, if any (context added on
  // the way up keeps it).
  std::optional<DaemonError> daemon_error() const {
    const DaemonError* held = payload<DaemonError>();
    return held ? std::optional<DaemonError>(*held) : std::nullopt;
  }
  bool is_daemon_error(DaemonError::Kind kind) const {
    const DaemonError* held = payload<DaemonError>();
    return held && held->kind == kind;
  }

 private:
  struct PayloadBase {
    virtual ~PayloadBase() = default;
  };
  template <typename T>
  struct Payload final : PayloadBase {
    template <typename U>
    explicit Payload(U&& v) : value(std::forward<U>(v)) {}
    T value;
  };

  std::vector<std::string> chain_;
  int os_error_ = 0;
  // Shared so that errors stay cheap to copy; the value is never changed.
  std::shared_ptr<const PayloadBase> payload_;
};

}  // namespace qh
