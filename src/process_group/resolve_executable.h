#pragma once
// Finding a program to run: on PATH, among known install places, or as the
// user's login shell would find it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

struct ResolvedExecutable {
  std::filesystem::path path;
  // How it was found: "path", "app-bundle" or "fallback-dir".
  std::string source;
};

// First success wins: `name` on this process's PATH ("path"); each
// candidate in order, a leading "~" expanded ("app-bundle" when inside an
// application bundle, else "fallback-dir"); then, when SHELL is bash or
// zsh, that shell's `command -v` of the name within 5 seconds ("path").
// Never fails: anything unusable reads as not found.
std::optional<ResolvedExecutable> resolve_executable(std::string_view name,
                                                     const std::vector<std::filesystem::path>& candidates);

// A name with "/" is tested as the path it names; otherwise each non-empty
// PATH entry joined with the name. Unset PATH finds nothing.
std::optional<std::filesystem::path> find_executable_on_path(std::string_view name);

// A regular file (links followed) with at least one execute bit set.
bool is_executable_file(const std::filesystem::path& path);

// "~" gives the home directory, "~/x" home + x ("/" when HOME is unset);
// anything else is returned unchanged.
std::filesystem::path expand_tilde_provider_paths(const std::filesystem::path& path);

// Wraps text in single quotes, each inner quote written as '\'' ; quotes
// even text that would not need it.
std::string shell_single_quote_always(std::string_view text);

// Removes one trailing "\n" or "\r\n".
std::string_view trim_line_ending(std::string_view text);
// Removes every single and double quote character from both ends.
std::string_view trim_quotes(std::string_view text);
// The rest of `text` after `prefix`, or nothing when it does not start so.
std::optional<std::string_view> strip_formatted_prefix(std::string_view text, std::string_view prefix);

}  // namespace qh
