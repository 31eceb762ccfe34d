#pragma once
// The one line `mcp serve` writes to standard error for every answered
// request. Every client-chosen text in it is made printable first, so that a
// line feed or an escape sequence in a target or a tool name can neither
// forge a line nor reach the terminal.

#include <cstdint>
#include <string>
#include <string_view>

namespace qh {

// `text` with every character outside "!" to "~" (so blanks, controls and
// anything beyond ASCII, an invalid UTF-8 run counting as one) shown as "?",
// cut to its first `max_chars` characters.
std::string http_log_printable(std::string_view text, size_t max_chars);

struct HttpAccessEntry {
  std::string request_id;
  std::string client;  // address without a port
  std::string method = "-";
  std::string path = "-";
  uint16_t status = 0;
  std::string tenant = "-";
  std::string actor = "-";
  std::string tool = "-";
  uint64_t ms = 0;
};

// "quillhart mcp http: request_id=… client=… method=… path=… status=…
// tenant=… actor=… tool=… ms=…" and a line feed; the path at most 200
// characters.
std::string http_access_line(const HttpAccessEntry& entry);

}  // namespace qh
