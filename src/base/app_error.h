#pragma once
// The one error value of the program: a message, or a wrapped cause, with the
// context added on the way up. Printed outermost context first, each part
// joined by ": ".

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/daemon_error.h"

namespace qh {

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

  // The daemon protocol error this error carries, if any (context added on
  // the way up keeps it).
  const std::optional<DaemonError>& daemon_error() const { return daemon_error_; }
  bool is_daemon_error(DaemonError::Kind kind) const { return daemon_error_ && daemon_error_->kind == kind; }

 private:
  std::vector<std::string> chain_;
  int os_error_ = 0;
  std::optional<DaemonError> daemon_error_;
};

}  // namespace qh
