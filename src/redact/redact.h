#pragma once
// Best-effort removal of credentials from text the program is about to
// store, print or pass on. Never fails.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qh {

struct RedactionResult {
  std::string text;
  // Replacements per rule name, only for rules that replaced something;
  // rules sharing a name add up.
  std::map<std::string, uint64_t> counts;
};

// Runs every rule over the text in a fixed order, each on the output of the
// one before. The patterns are compiled once per process and shared by all
// threads.
RedactionResult redact_secrets(std::string_view text);
// The text of redact_secrets, without the counts.
std::string redact_secrets_to_string(std::string_view text);

}  // namespace qh
