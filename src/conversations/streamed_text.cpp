/*
 * Keeps each streamed item's raw text outside the conversation and copies a redacted version into
 * the item on publish. append seeds the buffer from the item's stored text the first time an
 * existing item is touched, so earlier text is kept. forget drops the buffer when an item is
 * replaced whole.
 */
#include "conversations/streamed_text.h"

#include "redact/output_redaction.h"

namespace qh {

Status StreamedTexts::append(Conversation& c, ConversationItem fresh, std::string_view piece) {
  const std::string item_id = fresh.id;
  const ConversationItem* existing = conversation_find_item(c, item_id);
  std::string seed;
  // A new item is inserted with empty text and its buffer starts empty. An existing item without a
  // buffer seeds it from its stored text, which is already redacted.
  if (existing == nullptr) {
    fresh.text.clear();
    QH_TRY_STATUS(conversation_upsert_item(c, std::move(fresh)));
  } else if (!raw_.contains(item_id)) {
    seed = existing->text;
  }
  auto [it, inserted] = raw_.try_emplace(item_id);
  // The seed is used only when the buffer is created, so later appends never reset it.
  if (inserted) it->second = std::move(seed);
  // The size is checked before appending, so a failing piece leaves the buffer as it was.
  if (it->second.size() + piece.size() > kConversationItemTextLimit) {
    return AppError("A conversation item exceeded 256 KiB");
  }
  it->second.append(piece);
  changed_.insert(item_id);
  return ok_status();
}

void StreamedTexts::forget(const std::string& item_id) {
  raw_.erase(item_id);
  changed_.erase(item_id);
}

Status StreamedTexts::publish(Conversation& c) {
  for (const std::string& id : changed_) {
    const ConversationItem* item = conversation_find_item(c, id);
    // An id whose item is gone is dropped from changed_ by the clear below without being written.
    if (item == nullptr) continue;
    ConversationItem updated = *item;
    updated.text = redact_output_env_secrets(raw_.at(id));
    QH_TRY_STATUS(conversation_upsert_item(c, std::move(updated)));
  }
  changed_.clear();
  return ok_status();
}

}  // namespace qh
