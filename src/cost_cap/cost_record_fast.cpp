#include "cost_cap/cost_record_fast.h"

#include <simdjson.h>

#include <string>

#include "core/text.h"

namespace qh {

namespace {

namespace od = simdjson::ondemand;

// The written form is one flat object in printable ASCII without escapes:
// a line with a control byte, a byte beyond ASCII, a backslash, or a brace
// anywhere but at its two ends is the strict reader's to judge (escapes,
// NUL bytes, UTF-8 validity, nested values, and anything after the object,
// which the parser would not look at once the object is read).
bool plain_flat_object(std::string_view line) {
  const size_t first = line.find_first_not_of(' ');
  const size_t last = line.find_last_not_of(' ');
  if (first == std::string_view::npos || line[first] != '{' || line[last] != '}') return false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char b = line[i];
    if (!is_printable_ascii(b) || b == '\\') return false;
    if ((b == '{' && i != first) || (b == '}' && i != last)) return false;
  }
  return true;
}

// A number the writer wrote for a double always has a fraction or an
// exponent. An integer (perhaps one beyond 64 bits, which the strict reader
// refuses) is left to it.
bool float_token(std::string_view token) { return token.find_first_of(".eE") != std::string_view::npos; }

enum Key { kDate, kSession, kCost, kTs, kKeys };

int key_of(std::string_view key) {
  if (key == "date") return kDate;
  if (key == "session_id") return kSession;
  if (key == "cost_usd") return kCost;
  if (key == "ts") return kTs;
  return -1;
}

bool read_member(int key, od::value value, CostRecord& r) {
  std::string_view text;
  switch (key) {
    case kDate:
      if (value.get_string().get(text)) return false;
      r.date = std::string(text);
      return true;
    case kSession:
      if (value.get_string().get(text)) return false;
      r.session_id = std::string(text);
      return true;
    case kCost:
      if (!float_token(value.raw_json_token())) return false;
      return !value.get_double().get(r.cost_usd);
    case kTs: return !value.get_uint64().get(r.ts);
  }
  return false;
}

}  // namespace

std::optional<CostRecord> cost_record_from_written_line(std::string_view line) {
  if (!plain_flat_object(line)) return std::nullopt;
  // The parser reads a little past the text: one padded copy per thread.
  thread_local std::string padded;
  padded.assign(line);
  padded.resize(line.size() + simdjson::SIMDJSON_PADDING, ' ');
  thread_local od::parser parser;
  od::document doc;
  if (parser.iterate(padded.data(), line.size(), padded.size()).get(doc)) return std::nullopt;
  od::object object;
  if (doc.get_object().get(object)) return std::nullopt;
  CostRecord r;
  bool seen[kKeys] = {};
  for (auto member : object) {
    od::field field;
    if (std::move(member).get(field)) return std::nullopt;
    std::string_view name;
    if (field.unescaped_key().get(name)) return std::nullopt;
    const int key = key_of(name);
    // Other keys, and a key given twice, are the strict reader's.
    if (key < 0 || seen[key]) return std::nullopt;
    seen[key] = true;
    if (!read_member(key, field.value(), r)) return std::nullopt;
  }
  // The object ended at its closing brace, the line's last character.
  for (const bool s : seen) {
    if (!s) return std::nullopt;
  }
  return r;
}

}  // namespace qh
