/*
 * Maps agents to their engine drivers and holds the session-id and model checks shared by the
 * drivers.
 */
#include "provider_driver/provider_driver.h"

namespace qh {

namespace {

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// A leading "-" is refused because it would look like an option on a command line. "/" and ":" are
// allowed only for models, so "org/model:tag" passes the model check but fails the session check.
bool well_formed(std::string_view text, size_t max_bytes, bool allow_path_chars) {
  if (text.empty() || text.size() > max_bytes || text.front() == '-') return false;
  for (char c : text) {
    if (!is_id_char(c) && !(allow_path_chars && (c == '/' || c == ':'))) return false;
  }
  return true;
}

}  // namespace

// Agents other than claude and codex get nullptr, which callers must check.
const ProviderDriver* provider_driver_for(AgentKind agent) {
  switch (agent) {
    case AgentKind::Claude: return &claude_driver();
    case AgentKind::Codex: return &codex_driver();
    default: return nullptr;
  }
}

Status validate_provider_session_id(std::string_view id) {
  if (!well_formed(id, 128, false)) return AppError("invalid provider session id");
  return ok_status();
}

Status validate_provider_model(std::string_view model) {
  if (!well_formed(model, 100, true)) return AppError("invalid model name");
  return ok_status();
}

}  // namespace qh
