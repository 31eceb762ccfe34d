/*
 * Holds the rules a maintenance policy and its parts must meet: repository names,
 * repository-relative paths and grants, command definitions, id lists, providers and budget. Each
 * validator returns the first failure as an AppError. maintenance_policy_validate runs them in a
 * fixed order and ends by measuring the canonical JSON. Contract validation reuses the part
 * validators, so tightening or loosening one here changes both documents. allowed_paths_cover is
 * the shared coverage test for regression paths and patch paths.
 */
#include "maintenance/policy/policy_rules.h"

#include <string>
#include <unordered_set>

#include "maintenance/policy/policy_json.h"
#include "core/text.h"
#include "maintenance/job_validate.h"

namespace qh {

namespace {

// Refuses control codes, backslash, colon and the glob characters. The forward slash stays allowed
// as the separator.
bool path_char_refused(char32_t cp) {
  return is_control_code(cp) || cp == '\\' || cp == ':' || cp == '*' || cp == '?' || cp == '[' || cp == ']' ||
         cp == '{' || cp == '}';
}

// Lower-cases ASCII only, so ".GitHub" equals ".github" while non-ASCII letters must match
// exactly.
bool ascii_iequal(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Whether `text` starts or ends with Unicode white space.
bool has_outer_space(std::string_view text) { return trim(text).size() != text.size(); }

// The program's file name, lower-cased in ASCII.
std::string program_name(std::string_view program) {
  // With no slash the whole text is the name. For example, "/usr/bin/Bash" yields "bash".
  const size_t slash = program.rfind('/');
  return ascii_lower(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

bool program_path_ok(std::string_view program) {
  // The program must be absolute, at most 4096 bytes and valid UTF-8. Spaces, control codes and
  // backslashes are refused anywhere in it.
  if (program.empty() || program.front() != '/' || program.size() > 4096 || !is_valid_utf8(program)) return false;
  for (size_t i = 0; i < program.size();) {
    const Utf8Char c = utf8_char_at(program, i);
    if (is_control_code(c.code_point) || is_unicode_space(c.code_point) || c.code_point == '\\') {
      return false;
    }
    i += c.size;
  }
  // Splits after the leading slash. "/usr//bin/x", "/usr/bin/" and "/opt/../bin/x" each produce an
  // empty or dot component and fail.
  for (std::string_view part : split_every(program.substr(1), '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// Matched against the lower-cased file name, so these names are refused in any directory.
constexpr std::string_view kShells[] = {"sh",   "zsh",     "ksh",      "csh",        "cmd",
                                        "env",  "bash",    "dash",     "fish",       "tcsh",
                                        "pwsh", "cmd.exe", "pwsh.exe", "powershell", "powershell.exe"};

bool is_shell(std::string_view name) {
  for (std::string_view shell : kShells) {
    if (name == shell) return true;
  }
  return false;
}

constexpr std::string_view kInterpreters[] = {"node", "nodejs", "ruby", "perl", "php", "bun", "deno"};

bool is_interpreter(std::string_view name) {
  // Any name starting with "python" counts, such as "python3" or "python3.12".
  if (name.substr(0, 6) == "python") return true;
  for (std::string_view interpreter : kInterpreters) {
    if (name == interpreter) return true;
  }
  return false;
}

bool runs_inline_program(std::string_view name, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // Scans every argument, not just the first. Any argument of two or more characters starting
    // with '-' and then c, e, r or p counts, so "-c", "-e" and "-pfoo" are all refused for
    // interpreters.
    if (a.size() >= 2 && a[0] == '-' && (a[1] == 'c' || a[1] == 'e' || a[1] == 'r' || a[1] == 'p')) return true;
    if (a == "--eval" || a == "--print" || a.starts_with("--eval=") || a.starts_with("--print=")) return true;
  }
  // Deno's "eval" is caught only as the first argument.
  return name == "deno" && !args.empty() && args.front() == "eval";
}

// Allows at most 128 arguments, each at most 8192 bytes, with at most 32768 bytes in total, and
// none holding a control code.
bool args_ok(const std::vector<std::string>& args) {
  if (args.size() > 128) return false;
  size_t total = 0;
  for (const auto& a : args) {
    if (a.size() > 8192) return false;
    total += a.size();
    if (has_control_code(a)) return false;
  }
  return total <= 32768;
}

}  // namespace

Status maintenance_repository_validate(std::string_view name) {
  // Needs exactly two parts. "a/b/c" splits into three and "name" into one, so both fail. A
  // leading '-' in either part is refused.
  const auto parts = split_every(name, '/');
  const auto part_ok = [](std::string_view part) {
    return is_repository_name_part(part) && part != "." && part != ".." && part.front() != '-';
  };
  if (parts.size() == 2 && part_ok(parts[0]) && part_ok(parts[1])) return ok_status();
  return AppError("Repository must be owner/name, not a URL or command");
}

Status repository_path_validate(std::string_view path) {
  // The character check comes first; component and forbidden-directory checks follow only for text
  // that passes it.
  bool chars_ok = !path.empty() && path.size() <= 1024 && is_valid_utf8(path);
  for (size_t i = 0; chars_ok && i < path.size();) {
    const Utf8Char c = utf8_char_at(path, i);
    if (path_char_refused(c.code_point)) chars_ok = false;
    i += c.size;
  }
  if (!chars_ok) return AppError("Use bounded literal repository paths, not globs or platform aliases");
  const auto parts = split_every(path, '/');
  for (std::string_view part : parts) {
    // Refuses empty components (from "a//b" or a leading or trailing '/'), dot components,
    // components with outer white space, and components ending in '.', such as "src/a.".
    if (part.empty() || part == "." || part == ".." || has_outer_space(part) || part.back() == '.') {
      return AppError("Paths must be canonical and repository-relative without traversal");
    }
  }
  // Case-insensitive: ".GIT/config" and "x/.github/Workflows/ci.yml" are both refused. ".git" is
  // refused at any depth, but ".github" only when "workflows" directly follows it.
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool workflows =
        ascii_iequal(parts[i], ".github") && i + 1 < parts.size() && ascii_iequal(parts[i + 1], "workflows");
    if (ascii_iequal(parts[i], ".git") || workflows) {
      return AppError("Git metadata and workflow changes are forbidden");
    }
  }
  return ok_status();
}

Status allowed_path_validate(const AllowedPath& entry) {
  QH_TRY_STATUS(repository_path_validate(entry.path));
  // Only a directory grant of exactly ".github" is refused. A file ".github" or a directory
  // ".github/ISSUE_TEMPLATE" still passes.
  if (entry.kind == AllowedPathKind::Directory && ascii_iequal(entry.path, ".github")) {
    return AppError("A .github directory grant would include forbidden workflows");
  }
  return ok_status();
}

Status allowed_paths_validate(const std::vector<AllowedPath>& entries) {
  if (entries.empty() || entries.size() > 64) return AppError("Declare 1–64 bounded allowed paths");
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : entries) {
    QH_TRY_STATUS(allowed_path_validate(entry));
    // Duplicates are found by path alone, so a file entry and a directory entry for the same path
    // conflict.
    if (!seen.insert(entry.path).second) return AppError("Duplicate allowed path");
  }
  return ok_status();
}

bool allowed_paths_cover(const std::vector<AllowedPath>& entries, std::string_view path) {
  for (const auto& entry : entries) {
    // An exact match covers for either kind. A directory also covers descendants at a '/'
    // boundary, so "src" covers "src/a/b.c" but not "src2/x".
    if (path == entry.path) return true;
    if (entry.kind == AllowedPathKind::Directory && path.size() > entry.path.size() && path.starts_with(entry.path) &&
        path[entry.path.size()] == '/') {
      return true;
    }
  }
  return false;
}

Status maintenance_command_validate(const MaintenanceCommand& command) {
  QH_TRY_STATUS(validate_worker_style_name(command.id, "Command ID"));
  if (!program_path_ok(command.program)) {
    return AppError("Commands require a canonical absolute executable path, not shell text");
  }
  const std::string name = program_name(command.program);
  if (is_shell(name)) return AppError("Shell and environment-wrapper commands are not maintenance checks");
  if (!args_ok(command.args)) return AppError("Command argv exceeds its bounds or contains control characters");
  if (is_interpreter(name) && runs_inline_program(name, command.args)) {
    return AppError("Inline interpreter programs are not maintenance checks");
  }
  // "." stands for the repository root. repository_path_validate would refuse it as a dot
  // component, so it is let through here.
  if (command.cwd != ".") QH_TRY_STATUS(repository_path_validate(command.cwd));
  if (command.timeout_seconds < 1 || command.timeout_seconds > 2700) {
    return AppError("Check timeout must be 1–2700 seconds");
  }
  return ok_status();
}

// Each timeout is also held to the caller's attempt timeout. Under an attempt timeout of 600, a
// 900-second command fails even though 900 is within 1–2700.
Status maintenance_commands_validate(const std::vector<MaintenanceCommand>& commands, uint32_t attempt_timeout_secs) {
  if (commands.empty() || commands.size() > 32) return AppError("Declare 1–32 commands");
  std::unordered_set<std::string_view> ids;
  for (const auto& command : commands) {
    QH_TRY_STATUS(maintenance_command_validate(command));
    if (!ids.insert(command.id).second) return AppError("Duplicate command ID");
    if (command.timeout_seconds > attempt_timeout_secs) return AppError("Check exceeds the attempt timeout");
  }
  return ok_status();
}

Status policy_id_list_validate(const std::vector<std::string>& ids, std::string_view label) {
  if (ids.empty() || ids.size() > 32) return AppError(std::string(label) + " must contain 1–32 entries");
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    // The label appears in both the name error and the duplicate message, such as "Duplicate
    // Reproduction IDs".
    QH_TRY_STATUS(validate_worker_style_name(id, label));
    if (!seen.insert(id).second) return AppError("Duplicate " + std::string(label));
  }
  return ok_status();
}

// Returns true when some id in either list names no command, and callers treat true as the
// failure.
bool policy_ids_reference_commands(const std::vector<std::string>& reproduction_ids,
                                   const std::vector<std::string>& required_check_ids,
                                   const std::vector<MaintenanceCommand>& commands) {
  std::unordered_set<std::string_view> known;
  for (const auto& c : commands) known.insert(c.id);
  for (const auto* list : {&reproduction_ids, &required_check_ids}) {
    for (const auto& id : *list) {
      if (!known.contains(id)) return true;
    }
  }
  return false;
}

Status validate_maintenance_providers(const std::vector<PolicyProvider>& providers, uint8_t max_handoffs) {
  // Comparing only the first two is enough, because more than two providers are refused just
  // below.
  const bool distinct = providers.size() < 2 || providers[0] != providers[1];
  if (providers.empty() || providers.size() > 2 || !distinct) {
    return AppError("Choose one or two distinct API-auth providers");
  }
  // Handoffs must be fewer than providers: one provider allows 0 handoffs, and two allow 0 or 1.
  if (max_handoffs >= providers.size()) return AppError("A handoff requires a second approved provider");
  return ok_status();
}

Status maintenance_budget_validate(const MaintenanceBudget& b) {
  if (b.attempt_timeout_seconds < 1 || b.attempt_timeout_seconds > 2700) {
    return AppError("Attempt timeout must be 1–2700 seconds");
  }
  if (b.job_timeout_seconds < b.attempt_timeout_seconds || b.job_timeout_seconds > 10800) {
    return AppError("Job timeout must cover an attempt and stay within 10800 seconds");
  }
  // Costs are in micro-USD, so 100000000 is 100 USD.
  if (b.max_cost_microusd > 100000000) return AppError("Pilot aggregate cost cap cannot exceed 100 USD");
  // Test plus review repairs may not exceed code repairs. Code 2, test 1, review 1 passes; code 1,
  // test 1, review 1 fails because 2 > 1; code 0 forces both others to 0.
  if (b.max_code_repair_iterations > 2 || b.max_test_repair_iterations > 1 || b.max_review_repair_iterations > 1 ||
      b.max_test_repair_iterations + b.max_review_repair_iterations > b.max_code_repair_iterations) {
    return AppError("At most two repairs, including one test and one review repair, are allowed");
  }
  if (b.max_handoffs > 1) return AppError("At most one provider handoff is allowed");
  return ok_status();
}

Status maintenance_policy_validate(const MaintenancePolicy& policy) {
  QH_TRY_STATUS(validate_worker_style_name(policy.revision, "Policy revision"));
  if (policy.repository.id < 1) return AppError("Repository ID must be positive");
  QH_TRY_STATUS(maintenance_repository_validate(policy.repository.name));
  QH_TRY_STATUS(allowed_paths_validate(policy.allowed_paths));
  // Commands are checked against the attempt timeout before the budget itself is validated, so a
  // command error can be reported for a policy whose budget is also out of range.
  QH_TRY_STATUS(maintenance_commands_validate(policy.commands, policy.budget.attempt_timeout_seconds));
  QH_TRY_STATUS(policy_id_list_validate(policy.reproduction_ids, "Reproduction IDs"));
  QH_TRY_STATUS(policy_id_list_validate(policy.required_check_ids, "Required check IDs"));
  // An undefined id is caught only after both id lists passed their own format and count checks.
  if (policy_ids_reference_commands(policy.reproduction_ids, policy.required_check_ids, policy.commands)) {
    return AppError("Policy references an undefined command");
  }
  QH_TRY_STATUS(validate_maintenance_providers(policy.providers, policy.budget.max_handoffs));
  QH_TRY_STATUS(maintenance_budget_validate(policy.budget));
  // The canonical compact text is the same one the digest is taken over. Its size is bounded by
  // the same limit as the raw file.
  QH_TRY_ASSIGN(canonical, maintenance_policy_to_json(policy));
  if (canonical.size() > kMaxPolicyBytes) return AppError("Maintenance policy exceeds 128 KiB");
  return ok_status();
}

}  // namespace qh
