/*
 * Builds a short listing of a project's top two directory levels, one entry per line.
 * listing_outer_rules first loads git's global excludes, the repository's exclude file and the
 * .ignore files above the root. The recursive walk then adds each directory's .gitignore and
 * .ignore before listing that directory, so deeper rules are added later and win in
 * IgnoreRules::ignored. Hidden names are skipped and directories end in "/". The listing starts
 * with "/" for the root and stops at kFileListingMaxEntries, with one closing marker entry.
 */
#include <cstdlib>
#include <functional>

#include "core/files.h"
#include "core/text.h"
#include "dot/run/ignore_rules.h"
#include "dot/run/orchestrate.h"
#include "logging/log_macros.h"
#include "process_group/git_command.h"
#include "task_worktrees/git_runner.h"

namespace qh {

namespace {

constexpr uint64_t kListingGitLimitSecs = 5;
// Depth 0 lists the root's entries, and only first-level directories are descended into, so
// "src/x/" is listed but its contents are not.
constexpr int kListingMaxDepth = 2;
constexpr size_t kListingIgnoreMaxBytes = 4 * 1024 * 1024;

// The user's global excludes: core.excludesFile, else git's default place.
std::filesystem::path listing_global_excludes(const std::filesystem::path& git, const std::filesystem::path& root) {
  // --path expands a leading "~". An unset key exits non-zero and falls through to the default
  // places without a log line.
  auto out = run_git(git, root, {"config", "--path", "--get", "core.excludesFile"}, kListingGitLimitSecs);
  if (out.ok() && out->exit_code() == 0) {
    const std::string path = output_text_trimmed(out->out);
    if (!path.empty()) return path;
  } else if (!out.ok()) {
    QH_LOG_DEBUG("core.excludesFile unread in {}: {}", root.string(), out.error().to_string());
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    return std::filesystem::path(xdg) / "git" / "ignore";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".config" / "git" / "ignore";
  }
  // An empty path means there is no global file; the caller then skips it.
  return {};
}

// Rules from outside the walk: global excludes, the repository's exclude
// file and the .ignore files of the directories above the root.
IgnoreRules listing_outer_rules(const std::filesystem::path& root) {
  IgnoreRules rules;
  if (auto checkout = locate_git(root); checkout.ok()) {
    const auto global = listing_global_excludes(checkout->git, checkout->root);
    if (!global.empty()) rules.add_file("", global);
    if (auto common = git_common_dir(*checkout); common.ok()) {
      rules.add_file("", *common / "info" / "exclude");
    } else {
      QH_LOG_DEBUG("no exclude file for {}: {}", root.string(), common.error().to_string());
    }
  } else {
    QH_LOG_DEBUG("file listing of {} without git's excludes: {}", root.string(), checkout.error().to_string());
  }
  std::vector<std::filesystem::path> parents;
  // Collects every ancestor up to the filesystem root; the self-parent check stops at "/", whose
  // parent_path is itself.
  for (auto dir = root.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    parents.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  // Added from the outermost ancestor inward, so nearer .ignore files come later and take
  // precedence.
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*it / ".ignore", ec)) continue;
    auto text = read_file_limited(*it / ".ignore", kListingIgnoreMaxBytes, FinalLink::Follow);
    if (!text.ok()) {
      QH_LOG_DEBUG("ignore file above {} not read: {}", root.string(), text.error().to_string());
      continue;
    }
    // The root's path as seen from that ancestor: root /home/u/proj and ancestor /home give
    // "u/proj", which is put in front of each path when it is matched.
    rules.add_above(root.lexically_relative(*it).generic_string(), *text);
  }
  return rules;
}

}  // namespace

std::string dot_project_file_listing(const std::filesystem::path& root) {
  IgnoreRules rules = listing_outer_rules(root);
  std::vector<std::string> entries;
  bool full = false;
  // The "/" root entry counts toward the limit. When the count reaches the limit, the marker is
  // appended and full stops all further walking, so there are at most limit plus one lines.
  const auto push = [&](std::string entry) {
    entries.push_back(std::move(entry));
    if (entries.size() == kFileListingMaxEntries) {
      entries.emplace_back("\xE2\x80\xA6");
      full = true;
    }
  };
  std::function<void(const std::filesystem::path&, const std::string&, int)> walk =
      [&](const std::filesystem::path& dir, const std::string& rel, int depth) {
        // Given the directory's relative path as base, so these rules match only paths below it.
        rules.add_file(rel, dir / ".gitignore");
        rules.add_file(rel, dir / ".ignore");
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec);
        if (ec) {
          QH_LOG_DEBUG("file listing skips {}: {}", dir.string(), ec.message());
          return;
        }
        for (; !full && it != std::filesystem::directory_iterator(); it.increment(ec)) {
          const std::string name = it->path().filename().string();
          if (name.empty() || name.front() == '.') continue;
          std::error_code type_ec;
          // symlink_status is used, so a symlink to a directory is listed as a file and never
          // followed.
          const bool is_dir = std::filesystem::is_directory(it->symlink_status(type_ec));
          if (type_ec) continue;
          const std::string child = rel.empty() ? name : rel + "/" + name;
          if (rules.ignored(child, is_dir)) continue;
          push(is_dir ? child + "/" : child);
          if (!full && is_dir && depth + 1 < kListingMaxDepth) walk(it->path(), child, depth + 1);
          // An increment error ends the listing of this directory.
          if (ec) break;
        }
      };
  push("/");
  if (!full) walk(root, "", 0);
  std::string listing;
  for (const auto& entry : entries) {
    if (!listing.empty()) listing += '\n';
    listing += entry;
  }
  return listing;
}

}  // namespace qh
