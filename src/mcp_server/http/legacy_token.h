#pragma once
// The shared token of `QUILLHART_MCP_TOKEN`, the deprecated credential of
// the HTTP server. The token is the value exactly as read: its digest is
// taken untrimmed, so blanks around it are part of what must match (and,
// since a presented bearer token is trimmed, no client can present such a
// value). A value that is blank is no token at all, and one with blanks
// inside is refused.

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

// The token a value stands for: the value exactly as given, untrimmed, or
// nothing when it is blank (empty once trimmed of white space).
std::optional<std::string> legacy_token_from_value(std::string_view value);

// Reads the variable and, when it is set and valid UTF-8, removes it from
// this process's environment (a value that is not UTF-8 counts as unset and
// stays). The token, nothing, or the value's problem as the error.
Result<std::optional<std::string>> take_legacy_token_from_environment();

}  // namespace qh
