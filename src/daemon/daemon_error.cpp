/*
 * Renders a DaemonError two ways: display gives the message for users, and debug gives the kind's
 * name with its payload for logs. Only VersionMismatch reads version, and only UnknownSession and
 * Remote read text. In debug, text is passed through debug_quoted.
 */
#include "daemon/daemon_error.h"

#include <fmt/format.h>

#include "core/text.h"

namespace qh {

std::string DaemonError::display() const {
  switch (kind) {
    case Kind::NotRunning: return "quillhart daemon is not running";
    case Kind::AlreadyRunning: return "quillhart daemon is already running";
    case Kind::Unauthorized: return "daemon rejected the auth token";
    case Kind::VersionMismatch:
      return fmt::format("daemon speaks protocol v{}, this build speaks v{}; restart the daemon", version,
                         kDaemonProtocolVersion);
    case Kind::UnknownSession: return fmt::format("no daemon session {}", text);
    case Kind::FrameTooLarge: return fmt::format("daemon frame exceeds {} bytes", kDaemonFrameLimit);
    case Kind::Remote: return text;
  }
  // Reached only when kind holds a value outside the listed enumerators; the result is then an
  // empty string.
  return {};
}

std::string DaemonError::debug() const {
  switch (kind) {
    case Kind::NotRunning: return "NotRunning";
    case Kind::AlreadyRunning: return "AlreadyRunning";
    case Kind::Unauthorized: return "Unauthorized";
    case Kind::VersionMismatch: return fmt::format("VersionMismatch({})", version);
    case Kind::UnknownSession: return "UnknownSession(" + debug_quoted(text) + ")";
    case Kind::FrameTooLarge: return "FrameTooLarge";
    case Kind::Remote: return "Remote(" + debug_quoted(text) + ")";
  }
  return {};
}

}  // namespace qh
