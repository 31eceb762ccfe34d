#include "base/daemon_error.h"

#include <fmt/format.h>

namespace qh {

namespace {

// A text in double quotes with backslash escapes, as the debug forms show it.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

}  // namespace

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
  return {};
}

std::string DaemonError::debug() const {
  switch (kind) {
    case Kind::NotRunning: return "NotRunning";
    case Kind::AlreadyRunning: return "AlreadyRunning";
    case Kind::Unauthorized: return "Unauthorized";
    case Kind::VersionMismatch: return fmt::format("VersionMismatch({})", version);
    case Kind::UnknownSession: return "UnknownSession(" + quoted(text) + ")";
    case Kind::FrameTooLarge: return "FrameTooLarge";
    case Kind::Remote: return "Remote(" + quoted(text) + ")";
  }
  return {};
}

}  // namespace qh
