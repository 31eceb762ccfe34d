/*
 * Answers the chat and project tools from the files the desktop application leaves on disk.
 * desktop_chats_dir picks the folder, and desktop_list_chat_files reads and sorts its chat files.
 * The listing tools turn each file into a ChatRecord and then a summary object, adding a status of
 * limited or idle. The single-chat tools go through desktop_load_chat, which checks the chat id
 * and reads one file by name. Transcripts keep the newest messages, redact them and cut them to a
 * byte budget. The project, chat and status answers carry desktop false; the transcript is marked
 * untrusted instead.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/files.h"
#include "core/text.h"
#include "core/utf8_file.h"
#include "json/strict_reader.h"
#include "logging/log_macros.h"
#include "mcp_server/desktop/fallback.h"
#include "mcp_server/tool_args.h"
#include "platform/platform.h"
#include "redact/redact.h"

namespace qh {

namespace {

using Json = nlohmann::json;

// Listings pass over chat files larger than this.
constexpr uint64_t kChatListFileLimit = 16u << 20;

ControlError chats_error(ControlErrorCode code, std::string message) { return ControlError{code, std::move(message)}; }

// A value tool_arg_string does not return reads as empty, so absent fields come out as empty
// strings in records and summaries.
std::string chats_string(const Json& object, std::string_view key) { return tool_arg_string(object, key).value_or(""); }

// "json" for "a.json"; nothing for ".json", "..", or a name without a dot.
bool chats_has_json_extension(const std::string& name) {
  if (name == "..") return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "json") == 0;
}


// The last component of a project path, a trailing separator ignored;
// empty for the empty path, the root, and a path ending in "..".
std::string chats_project_name(const std::string& path) {
  // Trailing slashes are dropped first because the filename of "/a/b/" is empty; "/a/b//" gives
  // "b". A lone "/" is kept as it is.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::string name = std::filesystem::path(p).filename().string();
  if (name == ".." || name == "/") return {};
  return name;
}

std::string_view chat_status_text(const ChatRecord& record) { return record.limited ? "limited" : "idle"; }

Result<Json> chats_parse_text(const std::string& text) {
  // UTF-8 is checked before parsing, so a file with invalid bytes fails with the UTF-8 error
  // rather than a parser error.
  if (!is_valid_utf8(text)) return invalid_utf8_error();
  return json_parse_strict(text);
}

}  // namespace

std::filesystem::path desktop_chats_dir() {
  const char* env = std::getenv("QUILLHART_CHATS_DIR");
  // A relative value is kept relative.
  if (env != nullptr && *env != '\0') return env;
  return platform::desktop_app_data_dir() / "chats";
}

Result<std::vector<Json>> desktop_list_chat_files(const std::filesystem::path& dir) {
  std::vector<Json> chats;
  std::error_code ec;
  // The error_code form keeps a missing or unreadable folder from throwing; a missing folder is an
  // empty listing, not an error.
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return chats;
    return AppError::from_errno(ec.value(), "read " + display_path(dir));
  }
  // On failure increment(ec) makes the iterator equal to the end iterator, so the loop stops and
  // the check after it reports the error, discarding the chats already read.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    if (!chats_has_json_extension(path.filename().string())) continue;
    std::error_code size_ec;
    const auto size = std::filesystem::file_size(path, size_ec);
    // When the size cannot be read the file is not skipped here; read_file_limited below still
    // applies the same 16 MiB cap.
    if (!size_ec && size > kChatListFileLimit) {
      QH_LOG_DEBUG("chat file {} passed over: larger than 16 MiB", display_path(path));
      continue;
    }
    auto text = read_file_limited(path, kChatListFileLimit, FinalLink::Follow);
    if (!text.ok()) {
      QH_LOG_DEBUG("chat file {} passed over: {}", display_path(path), text.error().to_string());
      continue;
    }
    auto value = chats_parse_text(*text);
    if (!value.ok()) {
      QH_LOG_DEBUG("chat file {} passed over: {}", display_path(path), value.error().to_string());
      continue;
    }
    // This is the same test chat_record_from_json applies, so every listed chat yields a record.
    if (!value->is_object() || !value->contains("id") || !(*value)["id"].is_string()) {
      QH_LOG_DEBUG("chat file {} passed over: no string id", display_path(path));
      continue;
    }
    chats.push_back(std::move(value).value());
  }
  if (ec) return AppError::from_errno(ec.value(), "read " + display_path(dir));
  // stable_sort keeps directory order among equal updatedAt values, and a missing updatedAt counts
  // as 0 and sorts last. Example: updatedAt 5, none, 9 come out as 9, 5, none.
  std::stable_sort(chats.begin(), chats.end(), [](const Json& a, const Json& b) {
    return tool_arg_u64(a, "updatedAt").value_or(0) > tool_arg_u64(b, "updatedAt").value_or(0);
  });
  return chats;
}

Result<std::vector<std::string>> desktop_recent_project_paths() {
  const auto dir = desktop_chats_dir();
  std::vector<std::string> paths;
  // recent-projects.json sits beside the chats folder; when the folder has no distinct parent, as
  // with a bare relative name or the root, that file is not looked for.
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    const auto file = parent / "recent-projects.json";
    auto text = read_file_limited(file, kChatListFileLimit, FinalLink::Follow);
    auto value = text.ok() ? chats_parse_text(*text) : Result<Json>(text.error());
    // Any failure with the recent-projects file is only logged, and the list falls back to the
    // chat projects alone.
    if (!value.ok()) {
      QH_LOG_DEBUG("no recent projects from {}: {}", display_path(file), value.error().to_string());
    } else if (value->is_object() && value->contains("projects") && (*value)["projects"].is_array()) {
      for (const auto& project : (*value)["projects"]) {
        if (project.is_object() && project.contains("path") && project["path"].is_string()) {
          paths.push_back(project["path"].get<std::string>());
        }
      }
    }
  }
  // Unlike the recent-projects file, a failure to list the chats fails the whole call.
  QH_TRY_ASSIGN(chats, desktop_list_chat_files(dir));
  for (const auto& chat : chats) {
    std::string project = chats_string(chat, "projectPath");
    // Chat projects are appended newest chat first, each path once and empty ones left out; a path
    // already in the recent list keeps its earlier place.
    if (project.empty() || std::find(paths.begin(), paths.end(), project) != paths.end()) continue;
    paths.push_back(std::move(project));
  }
  return paths;
}

ToolResult desktop_list_recent_projects() {
  auto paths = desktop_recent_project_paths();
  if (!paths.ok()) return chats_error(ControlErrorCode::Internal, paths.error().message());
  Json list = Json::array();
  for (auto& p : *paths) list.push_back(std::move(p));
  return list;
}

ToolResult desktop_load_chat(const Json& arguments) {
  const auto id = tool_arg_string(arguments, "chat_id");
  if (!id || id->empty()) return chats_error(ControlErrorCode::InvalidParams, "chat_id is required");
  // Only ASCII letters, digits, '_' and '-' are allowed, so the id cannot carry a separator or
  // "..", and the joined path names a file directly in the chats folder.
  for (const char c : *id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-';
    if (!plain) return chats_error(ControlErrorCode::InvalidParams, "invalid chat id");
  }
  const auto path = desktop_chats_dir() / (*id + ".json");
  // There is no size cap here, unlike in listings, so a chat over 16 MiB can still be loaded by
  // its id.
  auto text = read_file_limited(path, SIZE_MAX, FinalLink::Follow);
  if (!text.ok()) {
    // A missing file is not_found; any other read failure is invalid_params naming the path.
    if (text.error().os_error() == ENOENT) return chats_error(ControlErrorCode::NotFound, "no chat " + *id);
    QH_LOG_DEBUG("chat {} not read: {}", display_path(path), text.error().to_string());
    return chats_error(ControlErrorCode::InvalidParams, "read " + display_path(path));
  }
  if (!is_valid_utf8(*text)) return chats_error(ControlErrorCode::InvalidParams, "read " + display_path(path));
  auto value = json_parse_strict(*text);
  // A file that is not JSON is reported as if the chat did not exist, while invalid UTF-8 above is
  // invalid_params.
  if (!value.ok()) {
    QH_LOG_DEBUG("chat {} is not JSON: {}", display_path(path), value.error().to_string());
    return chats_error(ControlErrorCode::NotFound, "no chat " + *id);
  }
  // The value is returned as parsed, with no check that it is an object or has an id; callers that
  // need a record test for that themselves.
  return std::move(value).value();
}

std::optional<ChatRecord> chat_record_from_json(const Json& chat) {
  if (!chat.is_object()) return std::nullopt;
  const auto id = chat.find("id");
  if (id == chat.end() || !id->is_string()) return std::nullopt;
  ChatRecord r;
  r.id = id->get<std::string>();
  r.title = chats_string(chat, "title");
  r.agent = chats_string(chat, "agent");
  r.model = chats_string(chat, "model");
  r.mode = chats_string(chat, "mode");
  r.project = chats_string(chat, "projectPath");
  if (const auto s = chat.find("sessionId"); s != chat.end() && s->is_string()) r.session_id = s->get<std::string>();
  // item_count counts every item, including items transcript_messages would skip; last_item is set
  // only when the final item is an object with a string kind.
  if (const auto items = chat.find("items"); items != chat.end() && items->is_array()) {
    r.item_count = items->size();
    if (!items->empty()) {
      const Json& last = items->back();
      if (last.is_object() && last.contains("kind") && last["kind"].is_string()) {
        r.last_item = last["kind"].get<std::string>();
      }
    }
  }
  // Any object under limit marks the chat limited; its contents are not read.
  if (const auto limit = chat.find("limit"); limit != chat.end() && limit->is_object()) r.limited = true;
  r.created_at = tool_arg_u64(chat, "createdAt").value_or(0);
  r.updated_at = tool_arg_u64(chat, "updatedAt").value_or(0);
  return r;
}

// Missing optional fields become JSON null rather than being left out, so every summary has the
// same twelve keys.
Json chat_summary_json(const ChatRecord& r) {
  return Json{{"id", r.id},
              {"title", r.title},
              {"agent", r.agent},
              {"model", r.model},
              {"mode", r.mode},
              {"project", r.project},
              {"sessionId", r.session_id ? Json(*r.session_id) : Json(nullptr)},
              {"items", r.item_count},
              {"lastItem", r.last_item ? Json(*r.last_item) : Json(nullptr)},
              {"limited", r.limited},
              {"createdAt", r.created_at},
              {"updatedAt", r.updated_at}};
}

std::vector<Json> transcript_messages(const Json& chat, uint64_t tail, uint64_t max_bytes) {
  struct Message {
    std::string role;
    std::string text;
  };
  std::vector<Message> messages;
  // Items that are not objects with a string kind, or whose kind is none of the five below, give
  // no message. A tool item's text is its label and detail joined by a space.
  if (chat.is_object() && chat.contains("items") && chat["items"].is_array()) {
    for (const auto& item : chat["items"]) {
      if (!item.is_object() || !item.contains("kind") || !item["kind"].is_string()) continue;
      const auto kind = item["kind"].get<std::string>();
      if (kind == "user") messages.push_back({"user", chats_string(item, "text")});
      else if (kind == "text") messages.push_back({"assistant", chats_string(item, "text")});
      else if (kind == "tool") messages.push_back({"tool", chats_string(item, "label") + " " + chats_string(item, "detail")});
      else if (kind == "note") messages.push_back({"note", chats_string(item, "text")});
      else if (kind == "error") messages.push_back({"error", chats_string(item, "text")});
    }
  }
  // A tail of 0 still keeps one message; the erase keeps the last keep messages, which are the
  // newest.
  const uint64_t keep = std::max<uint64_t>(tail, 1);
  if (messages.size() > keep) messages.erase(messages.begin(), messages.end() - static_cast<ptrdiff_t>(keep));
  uint64_t budget = max_bytes;
  // Walks from newest to oldest so the newest messages get the budget first; redaction happens
  // before measuring, so every size is of redacted text.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    it->text = redact_secrets_to_string(it->text);
    if (it->text.size() <= budget) {
      budget -= it->text.size();
      continue;
    }
    // Example with max_bytes 256 and newest texts of 200 and 100 bytes: the first keeps all 200
    // and leaves 56, and the second becomes utf8_prefix of it for 56 bytes plus kTruncationMarker.
    // The budget then drops to 0 when the cut text is at least as long as what was left, and each
    // older message gets the cut for that budget.
    std::string cut(utf8_prefix(it->text, static_cast<size_t>(budget)));
    cut += kTruncationMarker;
    it->text = std::move(cut);
    budget = it->text.size() >= budget ? 0 : budget - it->text.size();
  }
  std::vector<Json> out;
  out.reserve(messages.size());
  for (auto& m : messages) out.push_back(Json{{"role", std::move(m.role)}, {"text", std::move(m.text)}});
  return out;
}

std::variant<std::string, ControlError> require_project_dir(const Json& arguments) {
  const auto project = tool_arg_string(arguments, "project");
  if (!project || project->empty()) return chats_error(ControlErrorCode::InvalidParams, "project is required");
  std::error_code ec;
  // status with an error code does not throw, and a path that cannot be checked counts as not a
  // folder.
  if (!std::filesystem::is_directory(std::filesystem::status(*project, ec))) {
    return chats_error(ControlErrorCode::NotFound, *project + " is not a folder");
  }
  // The path is returned as given, neither made absolute nor canonical.
  return *project;
}

// --- The four chat tools ------------------------------------------------------

ToolResult fallback_list_projects(const McpToolCall&) {
  auto paths = desktop_recent_project_paths();
  if (!paths.ok()) return chats_error(ControlErrorCode::Internal, paths.error().message());
  Json projects = Json::array();
  for (const auto& path : *paths) {
    std::error_code ec;
    // Availability is checked at call time, so a listed project whose folder is gone is reported
    // with available false rather than dropped.
    const bool available = !path.empty() && std::filesystem::is_directory(std::filesystem::status(path, ec));
    projects.push_back(Json{{"name", chats_project_name(path)}, {"path", path}, {"available", available}});
  }
  return Json{{"projects", std::move(projects)}, {"desktop", false}};
}

ToolResult fallback_list_chats(const McpToolCall& call) {
  const Json& arguments = call.arguments;
  const auto project = tool_arg_string(arguments, "project");
  const auto status = tool_arg_string(arguments, "status");
  const uint64_t limit = tool_arg_clamped(arguments, "limit", 1, 200, 20);
  const auto dir = desktop_chats_dir();
  auto chats = desktop_list_chat_files(dir);
  if (!chats.ok()) return chats_error(ControlErrorCode::Internal, chats.error().message());
  Json list = Json::array();
  for (const auto& chat : *chats) {
    // The limit counts only kept chats: the check comes before the filters, so skipped chats do
    // not use it up.
    if (list.size() >= limit) break;
    const auto record = chat_record_from_json(chat);
    if (!record) continue;
    // The project filter compares strings exactly, so "/a/b" and "/a/b/" are different projects.
    if (project && record->project != *project) continue;
    Json summary = chat_summary_json(*record);
    const std::string_view state = chat_status_text(*record);
    // status is set before the status filter, so the filter compares the same text the summary
    // shows; a requested status other than idle or limited matches no chat.
    summary["status"] = state;
    if (status && state != *status) continue;
    list.push_back(std::move(summary));
  }
  return Json{{"chats", std::move(list)}, {"desktop", false}};
}

ToolResult fallback_chat_status(const McpToolCall& call) {
  const Json& arguments = call.arguments;
  ToolResult loaded = desktop_load_chat(arguments);
  if (!tool_result_ok(loaded)) return loaded;
  const auto record = chat_record_from_json(std::get<Json>(loaded));
  // desktop_load_chat returns any JSON, so a file without a string id is caught here and reported
  // as internal.
  if (!record) return chats_error(ControlErrorCode::Internal, "chat file has no id");
  Json summary = chat_summary_json(*record);
  // running and pendingApproval are fixed values, since nothing here tracks a live run.
  summary["running"] = false;
  summary["status"] = chat_status_text(*record);
  summary["pendingApproval"] = nullptr;
  summary["desktop"] = false;
  return summary;
}

ToolResult fallback_get_transcript(const McpToolCall& call) {
  const Json& arguments = call.arguments;
  ToolResult loaded = desktop_load_chat(arguments);
  if (!tool_result_ok(loaded)) return loaded;
  const Json& chat = std::get<Json>(loaded);
  const uint64_t tail = tool_arg_clamped(arguments, "tail", 1, 200, 20);
  const uint64_t max_bytes = tool_arg_clamped(arguments, "max_bytes", 256, UINT64_MAX, 32768);
  Json messages = Json::array();
  for (auto& m : transcript_messages(chat, tail, max_bytes)) messages.push_back(std::move(m));
  // chat_id is copied from the file as whatever JSON it holds, or null when the chat is not an
  // object or has no id.
  Json chat_id = nullptr;
  if (chat.is_object() && chat.contains("id")) chat_id = chat["id"];
  return Json{{"chat_id", std::move(chat_id)}, {"messages", std::move(messages)}, {"untrusted", true}};
}

}  // namespace qh
