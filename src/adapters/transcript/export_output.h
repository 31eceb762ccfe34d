#pragma once
// The JSON an agent's export command prints, read one message at a time, so
// that a large export is never held as one parsed document.
// Include only from .cpp files: it brings in the JSON library.

#include <functional>
#include <string_view>

#include "adapters/shared/agent_json.h"

namespace qh {

// Hands each element of the top-level object's "messages" array to `each`,
// in order, and answers whether the output held such an array. The output
// is taken whole; failing that, from its first line that begins with "[" or
// "{" (commands that print notices before their JSON). `reset` is called
// before each attempt and whenever a later "messages" member replaces an
// earlier one, so the caller keeps only what the last one gave.
bool for_each_export_message(std::string_view output, const std::function<void()>& reset,
                             const std::function<void(const AgentJson&)>& each);

}  // namespace qh
