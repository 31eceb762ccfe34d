/*
 * Git helpers for maintenance jobs. They parse porcelain status lines into paths, list the names
 * changed between a base and HEAD, and hash the regression test files into one digest. Git output
 * used as text is rejected unless it is UTF-8.
 */
#include "maintenance/job/git_ops.h"

#include <fmt/format.h>

#include "core/files.h"
#include "core/hash.h"
#include "core/text.h"
#include "maintenance/workspace/maintenance_workspace.h"

namespace qh {

namespace {

// A regression test larger than this is not read whole.
constexpr size_t kRegressionArtifactMaxBytes = 256u << 20;

// Trims white space, then drops every quote character at either end; the text between them is kept
// as is.
std::string porcelain_path(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

Result<std::vector<std::string>> git_status_porcelain_paths(std::string_view line) {
  // A porcelain line is two status characters, a space and a path, so at least four bytes, and the
  // first three must be ASCII.
  if (line.size() < 4) return AppError("broken git status");
  for (size_t i = 0; i < 3; ++i) {
    if (static_cast<unsigned char>(line[i]) > 0x7F) return AppError("broken git status");
  }
  const std::string_view rest = line.substr(3);
  // A rename line such as "R  old -> new" gives {"old", "new"}; any other line gives one path.
  const size_t arrow = rest.find(" -> ");
  if (arrow == std::string_view::npos) return std::vector<std::string>{porcelain_path(rest)};
  return std::vector<std::string>{porcelain_path(rest.substr(0, arrow)), porcelain_path(rest.substr(arrow + 4))};
}

std::vector<std::string> git_output_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : text_lines(text)) {
    // Empty lines are dropped.
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

Result<std::vector<std::string>> git_diff_name_only(const std::filesystem::path& workspace, std::string_view base) {
  QH_TRY_ASSIGN(diff, maintenance_git_run(workspace, {"diff", "--name-only", "--no-renames", std::string(base), "HEAD"}));
  if (!is_valid_utf8(diff.out)) return AppError("git diff printed names that are not UTF-8");
  return git_output_lines(diff.out);
}

Result<std::string> regression_artifact_digest(const std::filesystem::path& workspace,
                                               const std::vector<std::string>& paths) {
  // Each file contributes its length as 8 big-endian bytes, then its bytes, so ("ab","c") and
  // ("a","bc") hash differently. Path order matters, and an empty list hashes nothing. Example: a
  // 5-byte file adds 00 00 00 00 00 00 00 05 before its content.
  Sha256Stream digest;
  for (const auto& path : paths) {
    // A file over 256 MiB, or one that cannot be read, fails the digest with its path in the
    // context.
    auto bytes = read_file_limited(workspace / path, kRegressionArtifactMaxBytes, FinalLink::Follow);
    if (!bytes.ok()) return std::move(bytes).error().context(fmt::format("could not read regression artifact {}", path));
    const uint64_t n = bytes->size();
    char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((n >> (56 - 8 * i)) & 0xFF);
    digest.update(std::string_view(length, 8));
    digest.update(*bytes);
  }
  return digest.finish_hex();
}

}  // namespace qh
