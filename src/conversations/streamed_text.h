#pragma once
// Texts an agent streams in pieces (message deltas, output deltas, message
// chunks). The raw text of each item is kept here, keyed by item id, and is
// redacted as a whole only when the conversation is about to be saved: a
// secret split across two pieces is still caught, and the work per piece
// stays constant. The conversation's items only ever hold redacted text.

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/result.h"
#include "conversations/conversation.h"

namespace qh {

class StreamedTexts {
 public:
  // Appends `piece` to the raw text of the item `fresh.id`. A conversation
  // without that item gets `fresh` (its text left empty until published);
  // an item that has no raw text yet starts from its stored text. A raw
  // text over 256 KiB fails with "A conversation item exceeded 256 KiB", a
  // 501st item with the conversation's own message.
  Status append(Conversation& c, ConversationItem fresh, std::string_view piece);
  // The item was replaced whole: its raw text is no longer wanted.
  void forget(const std::string& item_id);
  bool has(const std::string& item_id) const { return raw_.contains(item_id); }
  // Writes the redacted raw text of every item changed since the last call
  // into the conversation's item of the same id (items that no longer exist
  // are skipped). Errors are those of conversation_upsert_item.
  Status publish(Conversation& c);

 private:
  std::unordered_map<std::string, std::string> raw_;
  std::unordered_set<std::string> changed_;
};

}  // namespace qh
