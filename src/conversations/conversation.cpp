/*
 * Converts Conversation records to and from JSON through field tables, and edits a conversation's
 * items and pending requests. Reading takes the scalar members, checks that both lists are arrays,
 * takes the rest, and only then reads the list elements. Items are upserted by id under size and
 * count limits.
 */
#include "conversations/conversation.h"

#include <algorithm>

#include "task_store/task_revision_json.h"
#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

// Members these readers do not know are skipped.
constexpr JsonField<ConversationItem> kItemFields[] = {
    json_field<&ConversationItem::id>("id"),
    json_field<&ConversationItem::kind>("kind"),
    json_field<&ConversationItem::title>("title"),
    json_field<&ConversationItem::text>("text"),
    json_field<&ConversationItem::status>("status"),
};

using ItemJson = JsonRecord<kItemFields, "struct Item", JsonUnknownKeys::Ignore, JsonPlacement::Unplaced>;

// The agent's own words, kept as it sent them.
struct DetailJson {
  // The detail is written and read back as the JSON value itself, with no schema check.
  static void write(JsonWriter& w, const nlohmann::json& v) { w.json_value(v); }
  static Result<nlohmann::json> read(const nlohmann::json& v, const JsonPath&) { return v; }
};

constexpr JsonField<PendingRequest> kPendingFields[] = {
    json_field<&PendingRequest::id>("id"),
    json_field<&PendingRequest::kind>("kind"),
    json_field<&PendingRequest::detail, DetailJson>("detail"),
};

using PendingJson =
    JsonRecord<kPendingFields, "struct PendingRequest", JsonUnknownKeys::Ignore, JsonPlacement::Unplaced>;

// Read without places: a conversation's errors name no line.
Result<TaskRevision> revision_from_json(const nlohmann::json& v) { return task_revision_from_json(v); }
using RevisionJson = JsonCodec<&task_revision_write, &revision_from_json>;

constexpr JsonField<Conversation> kConversationFields[] = {
    json_field<&Conversation::id>("id"),
    json_field<&Conversation::workspace>("workspace"),
    json_field<&Conversation::revision, RevisionJson>("revision"),
    json_field<&Conversation::request>("request"),
    json_field<&Conversation::turn>("turn"),
    json_field<&Conversation::thread_id>("threadId"),
    json_field<&Conversation::provider_turn_id>("providerTurnId"),
    json_field<&Conversation::status>("status"),
    json_field<&Conversation::created_at>("createdAt"),
    json_field<&Conversation::updated_at>("updatedAt"),
    json_field<&Conversation::worktree>("worktree"),
    json_field<&Conversation::branch>("branch"),
    json_field<&Conversation::base_head>("baseHead"),
    json_field<&Conversation::items, JsonList<ConversationItem, ItemJson>>("items"),
    json_field<&Conversation::pending, JsonList<PendingRequest, PendingJson>>("pending"),
    json_field<&Conversation::error>("error"),
    json_field<&Conversation::changes>("changes"),
};
// The lists' rows: their elements are read after the members that follow
// them, so a record's first error stays the one it has always been.
constexpr size_t kItemsRow = 13;
// Compilation fails if the table is reordered so that row 13 is no longer "items" followed by
// "pending", which the reader's slicing relies on.
static_assert(kConversationFields[kItemsRow].key == "items" && kConversationFields[kItemsRow + 1].key == "pending");

template <typename T, typename Codec>
Status read_list(const nlohmann::json& array, std::vector<T>& out) {
  // The first element that fails to read stops the list and its error is returned; elements before
  // it stay in out.
  for (const auto& v : array) {
    QH_TRY_ASSIGN(item, Codec::read(v, {}));
    out.push_back(std::move(item));
  }
  return ok_status();
}

}  // namespace

bool conversation_status_is_active(std::string_view status) {
  // Only these four statuses count as active; others, such as "cancelled" or "timedOut", do not.
  return status == "starting" || status == "running" || status == "waiting" || status == "queued";
}

Result<std::string> conversation_to_json(const Conversation& c) {
  JsonWriter w;
  json_write_record(w, c, kConversationFields);
  return std::move(w).finish();
}

Result<Conversation> conversation_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  QH_TRY_ASSIGN(reader, ObjectReader::open(value, "struct Conversation"));
  const std::span<const JsonField<Conversation>> fields(kConversationFields);
  Conversation c;
  // fields.first(13) reads id through baseHead; subspan(15) below reads error and changes,
  // skipping the two list rows.
  QH_TRY_STATUS(json_read_fields(reader, c, fields.first(kItemsRow)));
  // Both lists are required arrays, so a missing or non-array items is reported before error and
  // changes are read.
  QH_TRY_ASSIGN(items, reader.required_array("items"));
  QH_TRY_ASSIGN(pending, reader.required_array("pending"));
  QH_TRY_STATUS(json_read_fields(reader, c, fields.subspan(kItemsRow + 2)));
  QH_TRY_STATUS((read_list<ConversationItem, ItemJson>(*items, c.items)));
  QH_TRY_STATUS((read_list<PendingRequest, PendingJson>(*pending, c.pending)));
  return c;
}

Status conversation_upsert_item(Conversation& c, ConversationItem item) {
  // Size is checked before the id lookup, so an oversized replacement of an existing item is
  // refused too; the count limit below applies only to new ids.
  if (item.text.size() > kConversationItemTextLimit) return AppError("A conversation item exceeded 256 KiB");
  for (auto& existing : c.items) {
    if (existing.id == item.id) {
      // A matching id is replaced in place, keeping the item's position and the count unchanged.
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

// Returns a pointer into c.items, which a later insertion can invalidate; null when no item has
// that id.
const ConversationItem* conversation_find_item(const Conversation& c, std::string_view id) {
  for (const auto& item : c.items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

void conversation_resolve_pending(Conversation& c, std::string_view request_id) {
  // Removes every request with that id; an unknown id leaves the list unchanged.
  std::erase_if(c.pending, [&](const PendingRequest& p) { return p.id == request_id; });
  // A "waiting" conversation whose last request is resolved becomes "running"; "starting" or
  // "queued" with nothing pending does too, while inactive statuses stay as they are.
  if (c.pending.empty() && conversation_status_is_active(c.status)) c.status = "running";
}

}  // namespace qh
