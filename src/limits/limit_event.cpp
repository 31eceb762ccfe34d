/*
 * Converts the three limit enumerations to and from fixed name tables, where a name's position is
 * its enumerator's value, and gives LimitEvent its JSON form. That form is one field table,
 * kEventFields, used both to write (json_write_record, keys in table order) and to read
 * (json_read_record, which skips keys it does not know). limit_event_parse first parses the text
 * strictly and then reads the record from the resulting value.
 */
#include "limits/limit_event.h"

#include <nlohmann/json.hpp>

#include <span>

#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

// A name's index is its enumerator's value: LimitKind::QuotaExhausted is 2, so it is written as
// kKindNames[2], "quota_exhausted". Reordering a table or an enum changes the JSON names.
constexpr std::string_view kKindNames[] = {"usage_limit", "rate_limit", "quota_exhausted", "context_full",
                                           "auth_expired"};
constexpr std::string_view kSourceNames[] = {"pty_pattern", "exit_code", "usage_snapshot"};
constexpr std::string_view kConfidenceNames[] = {"medium", "high"};

// Scans the names in order and casts the first matching index to E, so "high" at index 1 reads as
// LimitConfidence::High. Matching is exact and case-sensitive, and an unknown name gives nullopt.
template <typename E>
std::optional<E> from_names(std::span<const std::string_view> names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A required member holding one of `names`.
template <typename E>
Result<E> read_enum(ObjectReader& r, std::string_view key, std::span<const std::string_view> names) {
  // The key must be present and hold a string; the reader's error for a missing key or a wrong
  // type is returned unchanged.
  QH_TRY_ASSIGN(text, r.required<std::string>(key));
  if (auto v = from_names<E>(names, text)) return *v;
  // The error names the text that was read and lists every accepted name in table order.
  return json_unknown_variant(text, names);
}

// Enumerations are written as their names and read as texts first.
template <typename E, const auto& Names>
struct NameJson {
  // Indexes the table by the enumerator's value, so only values that have an entry in the table
  // can be written.
  static void write(JsonWriter& w, E value) { w.value(Names[static_cast<size_t>(value)]); }
  static Result<E> read_field(ObjectReader& r, std::string_view key) { return read_enum<E>(r, key, Names); }
};

struct AgentJson {
  static void write(JsonWriter& w, AgentKind agent) { w.value(agent_kind_name(agent)); }
  // Agent names come from agent_kind_name rather than a local table. For the error, the list of
  // accepted names is built from kAllAgents in that order.
  static Result<AgentKind> read_field(ObjectReader& r, std::string_view key) {
    QH_TRY_ASSIGN(text, r.required<std::string>(key));
    if (auto agent = agent_kind_from_name(text)) return *agent;
    std::vector<std::string_view> names;
    for (AgentKind k : kAllAgents) names.push_back(agent_kind_name(k));
    return json_unknown_variant(text, names);
  }
};

// Members the reader does not know are skipped.
constexpr JsonField<LimitEvent> kEventFields[] = {
    json_field<&LimitEvent::agent, AgentJson>("agent"),
    json_field<&LimitEvent::kind, NameJson<LimitKind, kKindNames>>("kind"),
    json_field<&LimitEvent::source, NameJson<LimitSource, kSourceNames>>("source"),
    json_field<&LimitEvent::confidence, NameJson<LimitConfidence, kConfidenceNames>>("confidence"),
    json_field<&LimitEvent::resets_at_unix>("resetsAtUnix"),
    json_field<&LimitEvent::matched>("matched"),
    json_field<&LimitEvent::detected_at_unix>("detectedAtUnix"),
};

}  // namespace

// No bounds check: each name function relies on every enumerator having an entry at its own index.
std::string_view limit_kind_name(LimitKind kind) { return kKindNames[static_cast<size_t>(kind)]; }
std::string_view limit_source_name(LimitSource source) { return kSourceNames[static_cast<size_t>(source)]; }
std::string_view limit_confidence_name(LimitConfidence confidence) {
  return kConfidenceNames[static_cast<size_t>(confidence)];
}

std::optional<LimitKind> limit_kind_from_name(std::string_view name) {
  return from_names<LimitKind>(kKindNames, name);
}
std::optional<LimitSource> limit_source_from_name(std::string_view name) {
  return from_names<LimitSource>(kSourceNames, name);
}
std::optional<LimitConfidence> limit_confidence_from_name(std::string_view name) {
  return from_names<LimitConfidence>(kConfidenceNames, name);
}

void limit_event_write(JsonWriter& out, const LimitEvent& event) { json_write_record(out, event, kEventFields); }

std::string limit_event_to_json(const LimitEvent& event) {
  JsonWriter out;
  limit_event_write(out, event);
  // Names come from fixed tables and the texts are replaced where not
  // UTF-8, so the writer has nothing to refuse.
  auto text = std::move(out).finish();
  // If the writer does refuse, an empty string is returned instead of an error.
  return text.ok() ? std::move(text).value() : std::string();
}

Result<LimitEvent> limit_event_from_json(const nlohmann::json& value) {
  // "struct LimitEvent" names the type in the reader's errors. With Ignore, extra keys are
  // accepted, so objects that carry more keys still read.
  return json_read_record(value, "struct LimitEvent", kEventFields, JsonUnknownKeys::Ignore);
}

Result<LimitEvent> limit_event_parse(std::string_view text) {
  // The strict parse refuses a key given twice before any field is read.
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  return limit_event_from_json(value);
}

}  // namespace qh
