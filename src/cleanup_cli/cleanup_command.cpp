/*
 * Runs `quillhart cleanup`: the options come from the arguments with the loaded settings filling
 * the gaps, a plan is built, and with --yes it is carried out before the result is printed as text
 * or JSON. Carrying out the plan rebuilds it, without sizes, before each removal and removes an
 * item only if the fresh plan still lists it; the rest are reported as skipped. Each removal opens
 * the directories below the data home without following links and re-examines the entry just
 * before deleting it. The printed output always contains the plan, plus the outcome when something
 * was carried out.
 */
#include "cleanup_cli/cleanup_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "cleanup/cleanup_json.h"
#include "cleanup/cleanup_planner.h"
#include "config/config_loader.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/shown_text_buf.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "json/path_text.h"
#include "json/writer.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kWeekMs = 604'800'000;

// removed_bytes sums the sizes measured at planning time, not at removal.
struct CleanupOutcome {
  std::vector<fs::path> removed;
  uint64_t removed_bytes = 0;
  std::vector<CleanupCandidate> skipped;
};

// Looks through every section and compares by path components, so an item still counts as held
// when the fresh plan lists it in any section.
bool plan_holds(const CleanupPlan& plan, const fs::path& path) {
  for (const auto& [name, section] : cleanup_plan_sections(plan)) {
    for (const CleanupCandidate& item : section->items) {
      if (paths_equal_by_components(item.path, path)) return true;
    }
  }
  return false;
}

AppError could_not_remove(const fs::path& path, AppError cause) {
  return std::move(cause).context(fmt::format("could not remove {}", display_path(path)));
}

// Removes one planned item below the data home. Every directory on the way
// is opened by name without following a link, so a parent swapped for a
// link while the command runs leads nowhere.
Status remove_planned_item(const fs::path& data_home, const fs::path& path) {
  // Planner paths are built as data_home / ..., so rel is the item's path below the data home.
  const fs::path rel = path.lexically_relative(data_home);
  auto parent = open_directory_below(data_home, rel.parent_path());
  if (!parent.ok()) return could_not_remove(path, std::move(parent).error());
  UniqueFd dir(*parent);
  const std::string name = rel.filename().native();
  struct stat st {};
  // The entry is examined again just before removal, without following it.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return AppError::from_errno(errno, display_path(path));
  }
  // An entry that became a link is refused, not removed.
  if (S_ISLNK(st.st_mode)) return AppError(fmt::format("{} became a symlink; not removed", display_path(path)));
  if (S_ISDIR(st.st_mode)) {
    // A clone or evidence folder is removed as a tree through its parent's descriptor.
    Status removed = remove_entry_tree(dir.get(), name);
    if (!removed.ok()) return could_not_remove(path, std::move(removed).error());
    return ok_status();
  }
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return could_not_remove(path, AppError::from_errno(errno));
  // A job record goes with its log.
  if (rel.parent_path().filename() == "maintenance-jobs" && rel.extension() == ".json") {
    const std::string log = rel.stem().native() + ".log";
    // The paired log goes only if it is a regular file; a log that vanished before the unlink
    // (ENOENT) is not an error.
    if (::fstatat(dir.get(), log.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::unlinkat(dir.get(), log.c_str(), 0) != 0 && errno != ENOENT) {
      return could_not_remove(path.parent_path() / log, AppError::from_errno(errno));
    }
  }
  return ok_status();
}

// options is a copy, so turning sizes off affects only the re-checks. Each item gets a full
// rebuild so it is judged on the store and files as they are at that moment; now_ms stays fixed,
// so only a change of state, not elapsed time, can drop an item.
Result<CleanupOutcome> execute_plan(const fs::path& data_home, const CleanupPlan& plan, CleanupOptions options) {
  options.with_sizes = false;
  CleanupOutcome outcome;
  for (const auto& [name, section] : cleanup_plan_sections(plan)) {
    for (const CleanupCandidate& item : section->items) {
      QH_TRY_ASSIGN(fresh, cleanup_plan_build(data_home, options));
      if (!plan_holds(fresh, item.path)) {
        outcome.skipped.push_back(item);
        continue;
      }
      // A failed removal fails the whole command; items removed before it stay removed and no
      // outcome is printed.
      QH_TRY_STATUS(remove_planned_item(data_home, item.path));
      outcome.removed_bytes += item.bytes;
      outcome.removed.push_back(item.path);
    }
  }
  return outcome;
}

// Example: 129,600,000 ms is not a whole number of days and prints as "36h"; 1,209,600,000 ms
// prints as "14d".
std::string age_text(int64_t older_than_ms) {
  if (older_than_ms % kDayMs == 0) return fmt::format("{}d", older_than_ms / kDayMs);
  return fmt::format("{}h", older_than_ms / kHourMs);
}

// Control characters in names are escaped so a file name cannot alter the terminal output.
std::string shown(const fs::path& p) { return escape_control_chars(display_path(p)); }

// The header tells a dry run from a run; each section line pads its name to 11 columns and its
// count to 3.
std::string plan_text(const CleanupPlan& plan, const CleanupOptions& options, const CleanupOutcome* outcome) {
  std::string out = outcome ? "cleanup\n" : "cleanup plan (dry run: nothing deleted; pass --yes to delete)\n";
  out += fmt::format("  older than {}, keeping the newest {} finished job(s) per repository\n",
                     age_text(options.older_than_ms), options.keep);
  uint64_t planned = 0;
  for (const auto& [name, section] : cleanup_plan_sections(plan)) {
    planned += section->bytes;
    out += fmt::format("  {:<11} {:>3} item(s)  {}\n", name, section->items.size(), format_byte_size(section->bytes));
    for (const CleanupCandidate& item : section->items) {
      out += fmt::format("    {}  ({})\n", shown(item.path), item.reason);
    }
  }
  if (!plan.evidence) out += fmt::format("  {:<11} skipped (pass --include-evidence)\n", "evidence");
  if (!plan.protected_items.empty()) {
    out += "protected (not touched):\n";
    for (const CleanupCandidate& item : plan.protected_items) {
      out += fmt::format("  {}  {}\n", shown(item.path), item.reason);
    }
  }
  // A dry run reports the total it would free; a run reports the count and bytes removed and each
  // skipped item.
  if (!outcome) {
    out += fmt::format("total {} would be freed\n", format_byte_size(planned));
  } else {
    out += fmt::format("removed {} item(s), {}\n", outcome->removed.size(), format_byte_size(outcome->removed_bytes));
    for (const CleanupCandidate& item : outcome->skipped) {
      out += fmt::format("skipped {} (no longer safe to remove)\n", shown(item.path));
    }
  }
  return out;
}

// Keys are added in alphabetical order; outcome is null on a dry run and plan.evidence is null
// when evidence was not planned.
Result<std::string> plan_json(const CleanupPlan& plan, const CleanupOptions& options, const CleanupOutcome* outcome) {
  nlohmann::json doc = nlohmann::json::object();
  doc["dry_run"] = outcome == nullptr;
  doc["keep"] = options.keep;
  doc["older_than_ms"] = options.older_than_ms;
  if (outcome) {
    nlohmann::json removed = nlohmann::json::array();
    for (const fs::path& p : outcome->removed) {
      QH_TRY_ASSIGN(text, path_to_json_text(p));
      removed.push_back(std::move(text));
    }
    nlohmann::json o = nlohmann::json::object();
    o["removed"] = std::move(removed);
    o["removed_bytes"] = outcome->removed_bytes;
    QH_TRY_STATUS(cleanup_item_to_json(o, "skipped", outcome->skipped));
    doc["outcome"] = std::move(o);
  } else {
    doc["outcome"] = nullptr;
  }
  nlohmann::json p = nlohmann::json::object();
  if (plan.evidence) {
    QH_TRY_STATUS(json_object_put_cleanup_section(p, "evidence", *plan.evidence));
  } else {
    p["evidence"] = nullptr;
  }
  QH_TRY_STATUS(json_object_put_cleanup_section(p, "mcp_logs", plan.mcp_logs));
  QH_TRY_STATUS(json_object_put_cleanup_section(p, "orphans", plan.orphans));
  QH_TRY_STATUS(cleanup_item_to_json(p, "protected", plan.protected_items));
  QH_TRY_STATUS(json_object_put_cleanup_section(p, "workspaces", plan.workspaces));
  doc["plan"] = std::move(p);
  uint64_t planned = 0;
  for (const auto& [name, section] : cleanup_plan_sections(plan)) planned += section->bytes;
  // The planned total includes evidence when it was planned.
  doc["planned_bytes"] = planned;
  QH_TRY_ASSIGN(text, json_to_string(doc, JsonStyle::Pretty));
  return text + "\n";
}

}  // namespace

// Trims the text, then takes a trailing letter as the unit, days by default. Examples: "12h" gives
// 43,200,000; "30" gives 30 days; "0d" and "-1d" fail as not positive; "5m" and "12H" pass the
// letter test but fail the unit switch.
Result<int64_t> cleanup_parse_age(std::string_view raw) {
  const std::string text(trim(raw));
  std::string_view number = text;
  char unit = 'd';
  if (!text.empty() && ((text.back() >= 'a' && text.back() <= 'z') || (text.back() >= 'A' && text.back() <= 'Z'))) {
    unit = text.back();
    number.remove_suffix(1);
  }
  const std::optional<int64_t> n = parse_i64_decimal(number);
  if (!n || *n <= 0) {
    return AppError(fmt::format("--older-than {}: expected a positive age such as 30d, 12h or 2w", text));
  }
  int64_t scale = 0;
  switch (unit) {
    case 'd': scale = kDayMs; break;
    case 'h': scale = kHourMs; break;
    case 'w': scale = kWeekMs; break;
    default: return AppError(fmt::format("--older-than {}: use h (hours), d (days) or w (weeks)", text));
  }
  int64_t ms = 0;
  // The compiler builtin reports a product beyond int64 instead of wrapping.
  if (__builtin_mul_overflow(*n, scale, &ms)) return AppError(fmt::format("--older-than {} is too large", text));
  return ms;
}

Status cleanup_command_run(const CleanupArgs& args, CommandContext& ctx) {
  // An empty working directory loads configuration as if from ".".
  QH_TRY_ASSIGN(config, load_config_for_command(ctx.data_home, ctx.cwd.empty() ? fs::path(".") : ctx.cwd, ctx.env));
  const ProviderSettings settings = provider_settings_from_config(config.entries);
  CleanupOptions options;
  if (args.older_than) {
    QH_TRY_ASSIGN(ms, cleanup_parse_age(*args.older_than));
    options.older_than_ms = ms;
  } else {
    // The retention setting is in days and is widened to int64 before scaling.
    options.older_than_ms = static_cast<int64_t>(settings.retention_older_than_days) * kDayMs;
  }
  options.keep = args.keep.value_or(settings.retention_keep);
  // Evidence is included when either the flag or the setting asks for it.
  options.include_evidence = args.include_evidence || settings.include_evidence;
  // A single now serves the plan and every re-check during execution.
  options.now_ms = clock_now_ms();

  QH_TRY_ASSIGN(plan, cleanup_plan_build(ctx.data_home, options));
  std::optional<CleanupOutcome> outcome;
  // Only --yes carries out the plan; otherwise it is only printed.
  if (args.yes) {
    QH_TRY_ASSIGN(done, execute_plan(ctx.data_home, plan, options));
    outcome = std::move(done);
  }
  const CleanupOutcome* result = outcome ? &*outcome : nullptr;
  if (args.json) {
    QH_TRY_ASSIGN(text, plan_json(plan, options, result));
    write_verbatim(ctx.out, text);
  } else {
    ctx.out << plan_text(plan, options, result);
  }
  return ok_status();
}

}  // namespace qh
