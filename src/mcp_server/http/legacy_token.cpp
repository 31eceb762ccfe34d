/*
 * Reads the legacy shared token from `QUILLHART_MCP_TOKEN` and removes the variable from the
 * process environment. A value containing white space anywhere inside its trimmed text is refused
 * with an error. A blank value means no token, and any other value is kept exactly as given,
 * surrounding blanks included.
 */
#include "mcp_server/http/legacy_token.h"

#include <cstdlib>

#include "core/env.h"
#include "core/text.h"

namespace qh {

std::optional<std::string> legacy_token_problem(std::string_view value) {
  const std::string_view token = trim(value);
  // The walk decodes one UTF-8 character at a time, so non-ASCII space characters are caught as
  // well as ASCII ones.
  for (size_t i = 0; i < token.size();) {
    const Utf8Char c = utf8_char_at(token, i);
    if (is_unicode_space(c.code_point)) return std::string(kLegacyTokenVariable) + " must not contain white space";
    i += c.size;
  }
  return std::nullopt;
}

std::optional<std::string> legacy_token_from_value(std::string_view value) {
  // Trimming is used only to detect blank values. The returned token keeps its surrounding white
  // space.
  if (trim(value).empty()) return std::nullopt;
  return std::string(value);
}

Result<std::optional<std::string>> take_legacy_token_from_environment() {
  const auto value = env_utf8(kLegacyTokenVariable);
  if (!value) return std::optional<std::string>();
  // Gone before anything else can start: children and /proc readers of the
  // running server never see it.
  ::unsetenv(kLegacyTokenVariable);
  if (auto problem = legacy_token_problem(*value)) return AppError(std::move(*problem));
  return legacy_token_from_value(*value);
}

}  // namespace qh
