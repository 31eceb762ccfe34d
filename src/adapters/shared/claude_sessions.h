#pragma once
// Claude's sessions: JSON-lines transcripts under <cfg>/projects.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/session_inventory.h"
#include "adapters/session_ref.h"

namespace qh {

struct JsonlCwd {
  std::string cwd;
  std::optional<std::string> session_id;
};

// The first line of the text that is a JSON object with a string "cwd",
// with its string "sessionId" when present.
std::optional<JsonlCwd> first_jsonl_cwd(std::string_view text);
// The same over the first 256 KiB of a file, read line by line and stopping
// at the first match.
std::optional<JsonlCwd> first_jsonl_cwd_in_file(const std::filesystem::path& path);

// The project directory name Claude derives from a workspace: every
// character that is not an ASCII letter or digit becomes one "-".
std::string encode_claude_project_dir(const std::filesystem::path& workspace);

std::optional<SessionRef> find_latest_claude_session(const std::filesystem::path& cfg,
                                                     const std::filesystem::path& workspace);
Result<SessionInventory> inventory_claude_sessions(const std::filesystem::path& cfg,
                                                   const std::filesystem::path& workspace);

}  // namespace qh
