#pragma once
// Secret redaction: credentials in texts the program stores, prints or
// passes on are replaced by fixed markers, with a count per rule that fired.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qh {

struct RedactionResult {
  std::string text;
  // Rule name to number of replacements; only rules that fired; ordered by name.
  std::map<std::string, uint64_t> counts;
};

// Never fails.
RedactionResult redact_secrets(std::string_view text);

}  // namespace qh
