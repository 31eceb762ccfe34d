#include "limits/limit_event.h"

#include <nlohmann/json.hpp>

#include <span>

#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

constexpr std::string_view kKindNames[] = {"usage_limit", "rate_limit", "quota_exhausted", "context_full",
                                           "auth_expired"};
constexpr std::string_view kSourceNames[] = {"pty_pattern", "exit_code", "usage_snapshot"};
constexpr std::string_view kConfidenceNames[] = {"medium", "high"};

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
  QH_TRY_ASSIGN(text, r.required<std::string>(key));
  if (auto v = from_names<E>(names, text)) return *v;
  return json_unknown_variant(text, names);
}

Result<AgentKind> read_agent(ObjectReader& r) {
  QH_TRY_ASSIGN(text, r.required<std::string>("agent"));
  if (auto agent = agent_kind_from_name(text)) return *agent;
  std::vector<std::string_view> names;
  for (AgentKind k : kAllAgents) names.push_back(agent_kind_name(k));
  return json_unknown_variant(text, names);
}

}  // namespace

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

void limit_event_write(JsonWriter& out, const LimitEvent& event) {
  out.begin_object();
  out.member("agent", agent_kind_name(event.agent));
  out.member("kind", limit_kind_name(event.kind));
  out.member("source", limit_source_name(event.source));
  out.member("confidence", limit_confidence_name(event.confidence));
  out.member("resetsAtUnix", event.resets_at_unix);
  out.member("matched", event.matched);
  out.member("detectedAtUnix", event.detected_at_unix);
  out.end_object();
}

std::string limit_event_to_json(const LimitEvent& event) {
  JsonWriter out;
  limit_event_write(out, event);
  // Names come from fixed tables and the texts are replaced where not
  // UTF-8, so the writer has nothing to refuse.
  auto text = std::move(out).finish();
  return text.ok() ? std::move(text).value() : std::string();
}

Result<LimitEvent> limit_event_from_json(const nlohmann::json& value) {
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct LimitEvent"));
  LimitEvent e;
  QH_TRY_ASSIGN(agent, read_agent(r));
  QH_TRY_ASSIGN(kind, read_enum<LimitKind>(r, "kind", kKindNames));
  QH_TRY_ASSIGN(source, read_enum<LimitSource>(r, "source", kSourceNames));
  QH_TRY_ASSIGN(confidence, read_enum<LimitConfidence>(r, "confidence", kConfidenceNames));
  QH_TRY_ASSIGN(resets_at, r.optional<uint64_t>("resetsAtUnix"));
  QH_TRY_ASSIGN(matched, r.required<std::string>("matched"));
  QH_TRY_ASSIGN(detected_at, r.required<uint64_t>("detectedAtUnix"));
  e.agent = agent;
  e.kind = kind;
  e.source = source;
  e.confidence = confidence;
  e.resets_at_unix = resets_at;
  e.matched = std::move(matched);
  e.detected_at_unix = detected_at;
  return e;
}

Result<LimitEvent> limit_event_parse(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  return limit_event_from_json(value);
}

}  // namespace qh
