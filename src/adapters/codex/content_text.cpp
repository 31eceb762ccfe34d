/*
 * Collects text from a content array: an item counts when it is an object with a string "text" and
 * either a type of input_text or output_text or no other key.
 */
#include "adapters/codex/content_text.h"

namespace qh {

const std::string* content_item_text(const AgentJson& item) {
  if (!item.is_object()) return nullptr;
  const std::string* text = json_string_member(item, "text");
  if (!text) return nullptr;
  const std::string* type = json_string_member(item, "type");
  if (type && (*type == "input_text" || *type == "output_text")) return text;
  // A size of 1 means "text" is the only key, so {"text":"hi"} counts while
  // {"text":"x","type":"image"} does not.
  if (item.size() == 1) return text;
  return nullptr;
}

std::vector<std::string> content_text_parts(const AgentJson& content) {
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  for (const auto& item : content) {
    if (const std::string* t = content_item_text(item)) out.push_back(*t);
  }
  return out;
}

}  // namespace qh
