#pragma once
// Which copies of quillhart the user's PATH reaches, and whether the one
// that answers a bare `quillhart` is the program now running.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

struct QuillhartCopy {
  std::string path;
  std::optional<std::string> version;
  bool running = false;
};

struct SelfReport {
  std::string version;
  std::optional<std::string> running_path;
  std::vector<QuillhartCopy> on_path;  // distinct, in PATH order
  std::optional<std::string> warning;
};

// Copies are looked for in every non-empty PATH entry: an empty entry would
// stand for the current directory, and a `quillhart` lying in whatever
// checkout the user stands in must never be run. Copies other than the
// running one are asked for `--version` (5 seconds, allow-listed environment).
SelfReport build_self_report(std::string_view own_version, const std::optional<std::filesystem::path>& running_path,
                             const std::optional<std::string>& path_env);

// The report of this process: its own version, executable and PATH.
SelfReport self_report_of_process();

// At most one warning about the copies, from their order and versions.
std::optional<std::string> self_report_warning(const SelfReport& report,
                                               const std::optional<std::filesystem::path>& running_path);

}  // namespace qh
