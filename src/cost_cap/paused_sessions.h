#pragma once
// The agents the cost guard paused in a workspace, `.quillhart/paused.json`:
// one record per session, naming the stopped process as it was seen then, so
// that `cost-cap resume` continues that process and no other.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace qh {

struct PausedSession {
  std::string session_id;  // the agent's native session id
  uint32_t pid = 0;
  uint32_t uid = 0;
  std::string command;
  uint64_t paused_at = 0;  // Unix seconds

  bool operator==(const PausedSession&) const = default;
};

std::filesystem::path paused_sessions_path(const std::filesystem::path& workspace);

// The records; a missing, unreadable or invalid file is an empty list.
std::vector<PausedSession> paused_sessions_load(const std::filesystem::path& workspace);
// Replaces the file whole (private temporary file, then rename), indented.
// Errors: "serialize paused sessions", "write {path}".
Status paused_sessions_save(const std::filesystem::path& workspace, const std::vector<PausedSession>& records);

}  // namespace qh
