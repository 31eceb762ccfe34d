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
  // Appends `piece` to the raw text of `item_id`, which starts as `seed`
  // when the item has no raw text yet. A raw text over 256 KiB fails with
  // "A conversation item exceeded 256 KiB".
  Status append(const std::string& item_id, std::string_view seed, std::string_view piece);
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
