#pragma once
// One line of a Codex rollout file, classified.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qh {

struct CodexSessionHeader {
  std::string id;
  std::string cwd;
};

struct CodexMessage {
  std::string text;
  bool assistant = false;  // false: the user's
};

using CodexRolloutLine = std::variant<std::monostate, CodexSessionHeader, CodexMessage>;

// What happens to user messages that only carry context Codex injected.
enum class InjectedContext { Drop, Keep };

// Session header ("session_meta" with payload id and cwd), a user or
// assistant message ("event_msg" or "response_item"), or nothing. With
// `InjectedContext::Drop`, user messages that only carry injected context are
// dropped, and an internal-context message is reduced to its objective.
CodexRolloutLine classify_codex_rollout_line(std::string_view line, InjectedContext injected);

// The text between the first "<objective>" and the first "</objective>"
// after it.
std::optional<std::string> extract_objective(std::string_view text);

}  // namespace qh
