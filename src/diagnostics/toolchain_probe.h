#pragma once
// What `doctor` finds of the developer toolchains agents commonly need, and
// of the PATH a login shell would give. Every probe runs under a 5-second
// limit with only the fixed allow-listed environment, and never fails: a
// probe that cannot tell gives nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

inline constexpr uint64_t kDoctorProbeSeconds = 5;

struct ToolchainCheck {
  std::optional<std::string> version;  // absent when the tool was not found
  std::string name;
  std::string fix;

  bool ok() const { return version.has_value(); }
  bool operator==(const ToolchainCheck&) const = default;
};

// The first white-space separated word of `text` that begins with an ASCII
// digit.
std::optional<std::string> first_version_word(std::string_view text);

// `{program} --version`: the first version word of its standard output
// followed by its standard error, or nothing when it cannot start, runs out
// of time or exits with a status other than 0.
std::optional<std::string> probe_tool_version(std::string_view program);

// bun, rust (cargo/rustc) and the Xcode command-line tools, in that order.
std::vector<ToolchainCheck> probe_toolchain();

// The text between the first start marker and the first end marker after
// it, trimmed; nothing when a marker is missing or the text is empty.
std::optional<std::string> login_path_from_output(std::string_view output);

// Runs SHELL (else /bin/zsh) as a login, interactive shell that prints its
// PATH between markers; nothing when it fails, hangs or prints no markers.
std::optional<std::string> probe_login_shell_path();

// The login PATH's non-empty entries that the current PATH lacks, in order.
// `doctor` keeps repeats; the report lists each entry once.
enum class MissingRepeats : uint8_t { Keep, Once };
std::vector<std::string> login_path_missing_entries(std::string_view login_path, std::string_view current_path,
                                                    MissingRepeats repeats = MissingRepeats::Once);

}  // namespace qh
