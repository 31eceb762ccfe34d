#pragma once
// Finding an agent's program: the process's PATH, fixed install places, and
// as a last resort what the user's interactive shell would run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

struct ResolvedExecutable {
  std::filesystem::path path;
  std::string source;  // "path", "app-bundle" or "fallback-dir"
};

// PATH, then each candidate, then (for bash and zsh only) the login shell's
// `command -v`; the first success wins.
std::optional<ResolvedExecutable> resolve_executable(std::string_view name,
                                                     const std::vector<std::filesystem::path>& candidates);

// A name with "/" is tested as the path it names; otherwise each non-empty
// entry of PATH.
std::optional<std::filesystem::path> find_executable_on_path(std::string_view name);

// Metadata readable (links followed), a regular file, some execute bit set.
bool is_executable_file(const std::filesystem::path& path);

// "~" gives the home directory, "~/x" home/x; anything else unchanged.
std::filesystem::path expand_tilde_provider_paths(const std::filesystem::path& path);

// The text in single quotes, each inner quote written '\''.
std::string shell_single_quote_always(std::string_view text);

// One trailing "\n" or "\r\n" removed.
std::string_view trim_line_ending(std::string_view text);

// The rest of an alias report after "alias NAME=" or "NAME=", or nothing.
std::optional<std::string_view> strip_formatted_prefix(std::string_view text, std::string_view name);

// HOME when set and not empty, else "/". An empty HOME must not make the
// install places relative to whatever directory the program runs in.
std::filesystem::path install_home_dir();

}  // namespace qh
