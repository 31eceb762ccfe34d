/*
 * Turns each daemon error kind into the text shown to the user.
 */
#include "base/daemon_error.h"

#include <fmt/format.h>

namespace qh {

std::string DaemonError::display() const {
  switch (kind) {
    case Kind::NotRunning: return "quillhart daemon is not running";
    case Kind::AlreadyRunning: return "quillhart daemon is already running";
    case Kind::Unauthorized: return "daemon rejected the auth token";
    case Kind::VersionMismatch:
      // version_mismatch(1) reads "daemon speaks protocol v1, this build speaks v2; restart the
      // daemon".
      return fmt::format("daemon speaks protocol v{}, this build speaks v{}; restart the daemon", version,
                         kDaemonProtocolVersion);
    case Kind::UnknownSession: return fmt::format("no daemon session {}", text);
    case Kind::FrameTooLarge: return fmt::format("daemon frame exceeds {} bytes", kDaemonFrameLimit);
    case Kind::Remote: return text;
  }
  // Reached only for a value outside the enum, which gets an empty text.
  return {};
}

}  // namespace qh
