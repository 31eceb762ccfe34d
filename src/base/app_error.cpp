/*
 * Builds AppError values from errno numbers and daemon protocol errors and reads back their
 * context chain. Each accessor of the chain copes with an empty chain, as a default-constructed
 * error has.
 */
#include "base/app_error.h"

#include <fmt/format.h>

#include <cstring>

#include "base/never_destroyed.h"

namespace qh {

namespace {
// Held in a NeverDestroyed so the references returned for an empty chain stay valid while the
// program ends.
const std::string& empty_text() {
  static const NeverDestroyed<std::string> empty;
  return *empty;
}
}  // namespace

// strerror_r: strerror itself is not thread-safe.
std::string errno_text(int err) {
  char buf[256];
  buf[0] = '\0';
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // A null return falls back to "unknown error".
  return text ? std::string(text) : std::string("unknown error");
}

AppError AppError::from_errno(int err) {
  // The errno value is kept in os_error_ so that callers can test it after context is added.
  AppError e(errno_text(err));
  e.os_error_ = err;
  return e;
}

AppError AppError::from_errno(int err, std::string context) {
  AppError e = from_errno(err);
  e.context(std::move(context));
  return e;
}

AppError AppError::from_daemon(DaemonError err) {
  AppError e(err.display());
  e.with_payload(std::move(err));
  return e;
}

const std::string& AppError::message() const { return chain_.empty() ? empty_text() : chain_.front(); }

const std::string& AppError::root_cause() const { return chain_.empty() ? empty_text() : chain_.back(); }

// An empty chain gives an empty string.
std::string AppError::to_string() const { return fmt::format("{}", fmt::join(chain_, ": ")); }

}  // namespace qh
