/*
 * Strips any run of single and double quotes, freely mixed, from both ends, returning a view into
 * the caller's text; "'x'\"" gives x.
 */
#include "adapters/shared/trim_quotes.h"

namespace qh {

std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
  return text;
}

}  // namespace qh
