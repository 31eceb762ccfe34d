#include "conversations/conversation.h"

#include <algorithm>

#include "task_store/task_revision_json.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

Result<ConversationItem> item_from_json(const nlohmann::json& v) {
  QH_TRY_ASSIGN(reader, ObjectReader::open(v, "struct Item"));
  ConversationItem out;
  QH_TRY_ASSIGN(id, reader.required<std::string>("id"));
  QH_TRY_ASSIGN(kind, reader.required<std::string>("kind"));
  QH_TRY_ASSIGN(title, reader.required<std::string>("title"));
  QH_TRY_ASSIGN(text, reader.required<std::string>("text"));
  QH_TRY_ASSIGN(status, reader.required<std::string>("status"));
  out.id = std::move(id);
  out.kind = std::move(kind);
  out.title = std::move(title);
  out.text = std::move(text);
  out.status = std::move(status);
  return out;
}

Result<PendingRequest> pending_from_json(const nlohmann::json& v) {
  QH_TRY_ASSIGN(reader, ObjectReader::open(v, "struct PendingRequest"));
  PendingRequest out;
  QH_TRY_ASSIGN(id, reader.required<std::string>("id"));
  QH_TRY_ASSIGN(kind, reader.required<std::string>("kind"));
  QH_TRY_ASSIGN(detail, reader.required_value("detail"));
  out.id = std::move(id);
  out.kind = std::move(kind);
  out.detail = *detail;
  return out;
}

}  // namespace

bool conversation_status_is_active(std::string_view status) {
  return status == "starting" || status == "running" || status == "waiting" || status == "queued";
}

Result<std::string> conversation_to_json(const Conversation& c) {
  JsonWriter w;
  w.begin_object()
      .member("id", c.id)
      .member("workspace", c.workspace)
      .key("revision");
  task_revision_write(w, c.revision);
  w.member("request", c.request)
      .member("turn", c.turn)
      .member("threadId", c.thread_id)
      .member("providerTurnId", c.provider_turn_id)
      .member("status", c.status)
      .member("createdAt", c.created_at)
      .member("updatedAt", c.updated_at)
      .member("worktree", c.worktree)
      .member("branch", c.branch)
      .member("baseHead", c.base_head)
      .key("items")
      .begin_array();
  for (const auto& item : c.items) {
    w.begin_object()
        .member("id", item.id)
        .member("kind", item.kind)
        .member("title", item.title)
        .member("text", item.text)
        .member("status", item.status)
        .end_object();
  }
  w.end_array().key("pending").begin_array();
  for (const auto& p : c.pending) {
    w.begin_object().member("id", p.id).member("kind", p.kind).member_json("detail", p.detail).end_object();
  }
  w.end_array().member("error", c.error).member("changes", c.changes).end_object();
  return std::move(w).finish();
}

Result<Conversation> conversation_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  QH_TRY_ASSIGN(reader, ObjectReader::open(value, "struct Conversation"));
  Conversation c;
  QH_TRY_ASSIGN(id, reader.required<std::string>("id"));
  QH_TRY_ASSIGN(workspace, reader.required<std::string>("workspace"));
  QH_TRY_ASSIGN(revision_value, reader.required_value("revision"));
  QH_TRY_ASSIGN(revision, task_revision_from_json(*revision_value));
  QH_TRY_ASSIGN(request, reader.required<std::string>("request"));
  QH_TRY_ASSIGN(turn, reader.required<int64_t>("turn"));
  QH_TRY_ASSIGN(thread_id, reader.optional<std::string>("threadId"));
  QH_TRY_ASSIGN(provider_turn_id, reader.optional<std::string>("providerTurnId"));
  QH_TRY_ASSIGN(status, reader.required<std::string>("status"));
  QH_TRY_ASSIGN(created_at, reader.required<int64_t>("createdAt"));
  QH_TRY_ASSIGN(updated_at, reader.required<int64_t>("updatedAt"));
  QH_TRY_ASSIGN(worktree, reader.optional<std::string>("worktree"));
  QH_TRY_ASSIGN(branch, reader.optional<std::string>("branch"));
  QH_TRY_ASSIGN(base_head, reader.optional<std::string>("baseHead"));
  QH_TRY_ASSIGN(items, reader.required_array("items"));
  QH_TRY_ASSIGN(pending, reader.required_array("pending"));
  QH_TRY_ASSIGN(error, reader.optional<std::string>("error"));
  QH_TRY_ASSIGN(changes, reader.required<std::string>("changes"));
  for (const auto& v : *items) {
    QH_TRY_ASSIGN(item, item_from_json(v));
    c.items.push_back(std::move(item));
  }
  for (const auto& v : *pending) {
    QH_TRY_ASSIGN(p, pending_from_json(v));
    c.pending.push_back(std::move(p));
  }
  c.id = std::move(id);
  c.workspace = std::move(workspace);
  c.revision = std::move(revision);
  c.request = std::move(request);
  c.turn = turn;
  c.thread_id = std::move(thread_id);
  c.provider_turn_id = std::move(provider_turn_id);
  c.status = std::move(status);
  c.created_at = created_at;
  c.updated_at = updated_at;
  c.worktree = std::move(worktree);
  c.branch = std::move(branch);
  c.base_head = std::move(base_head);
  c.error = std::move(error);
  c.changes = std::move(changes);
  return c;
}

Status conversation_upsert_item(Conversation& c, ConversationItem item) {
  if (item.text.size() > kConversationItemTextLimit) return AppError("A conversation item exceeded 256 KiB");
  for (auto& existing : c.items) {
    if (existing.id == item.id) {
      existing = std::move(item);
      return ok_status();
    }
  }
  if (c.items.size() >= kConversationItemLimit) {
    return AppError("Conversation reached 500 items; start a new conversation");
  }
  c.items.push_back(std::move(item));
  return ok_status();
}

const ConversationItem* conversation_find_item(const Conversation& c, std::string_view id) {
  for (const auto& item : c.items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

void conversation_resolve_pending(Conversation& c, std::string_view request_id) {
  std::erase_if(c.pending, [&](const PendingRequest& p) { return p.id == request_id; });
  if (c.pending.empty() && conversation_status_is_active(c.status)) c.status = "running";
}

}  // namespace qh
