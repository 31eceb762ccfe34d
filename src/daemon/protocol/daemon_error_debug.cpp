/*
 * Maps each DaemonError kind to its variant name, adding the version number or the quoted text for
 * the kinds that carry a value.
 */
#include "daemon/protocol/daemon_error_debug.h"

#include <fmt/format.h>

#include "core/text.h"

namespace qh {

std::string daemon_error_debug(const DaemonError& error) {
  switch (error.kind) {
    case DaemonError::Kind::NotRunning: return "NotRunning";
    case DaemonError::Kind::AlreadyRunning: return "AlreadyRunning";
    case DaemonError::Kind::Unauthorized: return "Unauthorized";
    case DaemonError::Kind::VersionMismatch: return fmt::format("VersionMismatch({})", error.version);
    case DaemonError::Kind::UnknownSession: return "UnknownSession(" + debug_quoted(error.text) + ")";
    case DaemonError::Kind::FrameTooLarge: return "FrameTooLarge";
    case DaemonError::Kind::Remote: return "Remote(" + debug_quoted(error.text) + ")";
  }
  // Reached only for a kind value outside the enumerators, and yields an empty string.
  return {};
}

}  // namespace qh
