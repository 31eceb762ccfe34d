#pragma once
// Reading the process environment. Values are raw bytes; callers decide
// whether they need UTF-8.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qh {

// The variable's value as raw bytes, or nothing when it is unset.
std::optional<std::string> env_raw(const char* name);
// The value when it is set and valid UTF-8; nothing otherwise.
std::optional<std::string> env_utf8(const char* name);
// The value when it is set to a non-empty text; an empty value counts as unset.
std::optional<std::string> env_nonempty(const char* name);

// A variable's value, or nothing when the variable does not count as set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment as configuration sees it: a variable counts only
// when it is set, valid UTF-8 and not empty.
std::optional<std::string> read_env_var_text(std::string_view name);

}  // namespace qh
