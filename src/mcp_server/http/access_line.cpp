#include "mcp_server/http/access_line.h"

#include <fmt/format.h>

#include "core/text.h"

namespace qh {

std::string http_log_printable(std::string_view text, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars < max_chars; ++chars) {
    const Utf8Char ch = utf8_char_at(text, i);
    const bool shown = ch.size == 1 && is_printable_ascii(text[i]) && text[i] != ' ';
    out.push_back(shown ? text[i] : '?');
    i += ch.size;
  }
  return out;
}

std::string http_access_line(const HttpAccessEntry& e) {
  // The method, tenant and actor are checked texts (capital letters, stored
  // names); they go through the same filter so that no field can break the
  // line whatever its source.
  return fmt::format(
      "quillhart mcp http: request_id={} client={} method={} path={} status={} tenant={} actor={} tool={} ms={}\n",
      http_log_printable(e.request_id, 64), http_log_printable(e.client, 64), http_log_printable(e.method, 64),
      http_log_printable(e.path, 200), e.status, http_log_printable(e.tenant, 200), http_log_printable(e.actor, 200),
      http_log_printable(e.tool, 64), e.ms);
}

}  // namespace qh
