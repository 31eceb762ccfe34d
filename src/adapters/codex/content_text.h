#pragma once
// Text pieces of a message's content array. Include only from .cpp files.

#include <string>
#include <vector>

#include "adapters/shared/agent_json.h"

namespace qh {

// An item's "text" when its "type" is "input_text" or "output_text", or when
// the item is an object whose only key is "text".
const std::string* content_item_text(const AgentJson& item);
// The text of every such item, in order.
std::vector<std::string> content_text_parts(const AgentJson& content);

}  // namespace qh
