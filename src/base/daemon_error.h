#pragma once
// The error kinds of the session daemon's protocol. They travel inside an
// AppError so that callers can ask which one they got.

#include <cstdint>
#include <string>

namespace qh {

// The protocol version this build speaks.
inline constexpr uint32_t kDaemonProtocolVersion = 2;
// The largest frame on the daemon socket, line feed included.
inline constexpr size_t kDaemonFrameLimit = 1'048'576;

struct DaemonError {
  enum class Kind : uint8_t { NotRunning, AlreadyRunning, Unauthorized, VersionMismatch, UnknownSession,
                              FrameTooLarge, Remote };

  Kind kind = Kind::NotRunning;
  uint32_t version = 0;  // VersionMismatch: the daemon's version
  std::string text;      // UnknownSession: the session id; Remote: the daemon's message

  static DaemonError not_running() { return {Kind::NotRunning, 0, {}}; }
  static DaemonError already_running() { return {Kind::AlreadyRunning, 0, {}}; }
  static DaemonError unauthorized() { return {Kind::Unauthorized, 0, {}}; }
  static DaemonError version_mismatch(uint32_t v) { return {Kind::VersionMismatch, v, {}}; }
  static DaemonError unknown_session(std::string id) { return {Kind::UnknownSession, 0, std::move(id)}; }
  static DaemonError frame_too_large() { return {Kind::FrameTooLarge, 0, {}}; }
  static DaemonError remote(std::string message) { return {Kind::Remote, 0, std::move(message)}; }

  // "quillhart daemon is not running", "daemon frame exceeds 1048576 bytes", ...
  std::string display() const;

  bool operator==(const DaemonError&) const = default;
};

}  // namespace qh
