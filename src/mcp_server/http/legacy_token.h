#pragma once
// The shared token of `QUILLHART_MCP_TOKEN`, the deprecated credential of
// the HTTP server. A presented bearer token is trimmed and may hold no
// blank, so the configured value is trimmed the same way and refused when
// blanks remain inside: such a value could never be presented.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

inline constexpr const char* kLegacyTokenVariable = "QUILLHART_MCP_TOKEN";

// Why the value cannot serve as the token ("QUILLHART_MCP_TOKEN must not
// contain white space"), or nothing when it can (or is blank, which is no
// token at all).
std::optional<std::string> legacy_token_problem(std::string_view value);

// The token a value stands for: the value trimmed of white space, or nothing
// when that is empty.
std::optional<std::string> legacy_token_from_value(std::string_view value);

// Reads the variable and, when it is set and valid UTF-8, removes it from
// this process's environment (a value that is not UTF-8 counts as unset and
// stays). The token, nothing, or the value's problem as the error.
Result<std::optional<std::string>> take_legacy_token_from_environment();

}  // namespace qh
