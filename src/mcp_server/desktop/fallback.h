#pragma once
// The answers of the desktop tools while the desktop application is closed:
// projects, chats and transcripts from the files the application leaves on
// disk; automations over the task store; receipts and the handoff ledger;
// each a handler of the tool table. Nothing here writes a file of the
// application, and nothing is kept between calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "mcp_server/tool_host.h"

namespace qh {

// --- The application's files --------------------------------------------------

// QUILLHART_CHATS_DIR when set and not empty (used as it is), else `chats` in
// the application's data folder (platform::desktop_app_data_dir).
std::filesystem::path desktop_chats_dir();

// Every chat file of the directory (`*.json`, regular, at most 16 MiB, UTF-8,
// an object with a string `id`), newest `updatedAt` first, ties in directory
// order. A missing directory has none; another failure is "read {dir}".
Result<std::vector<nlohmann::json>> desktop_list_chat_files(const std::filesystem::path& dir);

// The recent projects' paths (from `recent-projects.json` beside the chats
// directory), then the projects of the chats newest first that are not
// listed yet.
ToolResult desktop_list_recent_projects();
Result<std::vector<std::string>> desktop_recent_project_paths();

// The chat named by the `chat_id` argument, whatever JSON it holds.
ToolResult desktop_load_chat(const nlohmann::json& arguments);

struct ChatRecord {
  std::string id;
  std::string title;
  std::string agent;
  std::string model;
  std::string mode;
  std::string project;
  std::optional<std::string> session_id;
  uint64_t item_count = 0;
  std::optional<std::string> last_item;
  bool limited = false;
  uint64_t created_at = 0;
  uint64_t updated_at = 0;
};

// Nothing for a value that is not an object with a string `id`.
std::optional<ChatRecord> chat_record_from_json(const nlohmann::json& chat);
nlohmann::json chat_summary_json(const ChatRecord& record);

// The chat's messages ({role, text}) of the last `tail` items that make one,
// texts redacted and cut to `max_bytes` in all, newest kept whole first.
std::vector<nlohmann::json> transcript_messages(const nlohmann::json& chat, uint64_t tail, uint64_t max_bytes);

// The `project` argument as a folder: "project is required" (invalid_params)
// or "{} is not a folder" (not_found).
std::variant<std::string, ControlError> require_project_dir(const nlohmann::json& arguments);

// --- The tools answered locally ----------------------------------------------

ToolResult fallback_list_projects(const McpToolCall& call);
ToolResult fallback_list_chats(const McpToolCall& call);
ToolResult fallback_chat_status(const McpToolCall& call);
ToolResult fallback_get_transcript(const McpToolCall& call);
ToolResult fallback_list_automations(const McpToolCall& call);
ToolResult fallback_start_automation(const McpToolCall& call);
ToolResult fallback_cancel_automation_run(const McpToolCall& call);
// The newest handoffs of the project's ledger (none, and nothing created,
// when the project has no ledger file) and the newest connector receipts of
// the data home, of the project when one is given.
ToolResult fallback_get_receipts(const McpToolCall& call);

}  // namespace qh
