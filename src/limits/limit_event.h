#pragma once
// A provider limit read from an agent's output, and its one JSON form: the
// daemon protocol, the session records and the limit history all read and
// write events through here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "adapters/agent_kind.h"
#include "base/result.h"

namespace qh {

class JsonWriter;

enum class LimitKind : uint8_t { UsageLimit, RateLimit, QuotaExhausted, ContextFull, AuthExpired };
enum class LimitSource : uint8_t { PtyPattern, ExitCode, UsageSnapshot };
// Ordered: Medium < High.
enum class LimitConfidence : uint8_t { Medium, High };

std::string_view limit_kind_name(LimitKind kind);
std::string_view limit_source_name(LimitSource source);
std::string_view limit_confidence_name(LimitConfidence confidence);
// Exact, case-sensitive names.
std::optional<LimitKind> limit_kind_from_name(std::string_view name);
std::optional<LimitSource> limit_source_from_name(std::string_view name);
std::optional<LimitConfidence> limit_confidence_from_name(std::string_view name);

struct LimitEvent {
  AgentKind agent = AgentKind::Claude;
  LimitKind kind = LimitKind::UsageLimit;
  LimitSource source = LimitSource::PtyPattern;
  LimitConfidence confidence = LimitConfidence::Medium;
  // When the limit ends, Unix seconds; nothing when the text names no time.
  std::optional<uint64_t> resets_at_unix;
  // The matched text, redacted and cut.
  std::string matched;
  uint64_t detected_at_unix = 0;

  bool operator==(const LimitEvent&) const = default;
};

// Writes the event as one object, keys in the order "agent", "kind",
// "source", "confidence", "resetsAtUnix" (null when none), "matched",
// "detectedAtUnix".
void limit_event_write(JsonWriter& out, const LimitEvent& event);
// The same object as compact text.
std::string limit_event_to_json(const LimitEvent& event);

// Reads the object form: every key required except "resetsAtUnix" (null or
// absent mean none); the enumerations by their exact names; other keys are
// ignored. Errors: "missing field `{}`", the type errors of the JSON reader,
// "unknown variant `{}`, expected ...".
Result<LimitEvent> limit_event_from_json(const nlohmann::json& value);
// Parses one event from JSON text; a key given twice is refused.
Result<LimitEvent> limit_event_parse(std::string_view text);

}  // namespace qh
