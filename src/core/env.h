#pragma once
// Reading the process environment. Values are raw bytes; callers decide
// whether they need UTF-8.

#include <optional>
#include <string>

namespace qh {

// The variable's value as raw bytes, or nothing when it is unset.
std::optional<std::string> env_raw(const char* name);
// The value when it is set and valid UTF-8; nothing otherwise.
std::optional<std::string> env_utf8(const char* name);
// The value when it is set to a non-empty text; an empty value counts as unset.
std::optional<std::string> env_nonempty(const char* name);

}  // namespace qh
