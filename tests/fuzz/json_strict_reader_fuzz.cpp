// libFuzzer target for the strict JSON reader: whatever the bytes, the
// reader answers with a value or an error and never crashes; what it accepts
// holds no NUL byte, reads back the same after being written out, and is
// written as one line; its error messages are valid text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

void check_round_trip(const nlohmann::json& value) {
  for (qh::JsonStyle style : {qh::JsonStyle::Compact, qh::JsonStyle::Pretty}) {
    auto text = qh::json_to_string(value, style);
    require(text.ok());
    if (style == qh::JsonStyle::Compact) require(text->find('\n') == std::string::npos);
    auto again = qh::json_parse_strict(*text);
    require(again.ok());
    require(*again == value);
  }
}

void check(std::string_view text, const qh::JsonParseOptions& options) {
  auto parsed = qh::json_parse_strict(text, options);
  if (!parsed.ok()) {
    require(qh::is_valid_utf8(parsed.error().to_string()));
    return;
  }
  require(text.find('\0') == std::string_view::npos);
  check_round_trip(*parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, {});
  qh::JsonParseOptions lenient;
  lenient.last_duplicate_wins = true;
  check(text, lenient);
  qh::json_lines_for_each(text, [](size_t, qh::Result<nlohmann::json>&& line) {
    if (!line.ok()) {
      require(qh::is_valid_utf8(line.error().to_string()));
      return;
    }
    check_round_trip(*line);
  });
  return 0;
}
