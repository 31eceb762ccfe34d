/*
 * Parses the command and allowed-path options of enrollment and turns a typed command into a
 * validated MaintenanceCommand. enroll_parse_command_json reads strict JSON into a RawCommand,
 * either a bare argument array or an object. maintenance_command_build then pins the program to an
 * absolute path, searching PATH with path_search_executable when given a bare name. It fills the
 * working-directory and timeout defaults before policy validation.
 */
#include "maintenance/enrollment/enroll_options.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "maintenance/policy/policy_rules.h"
#include "core/text.h"
#include "json/strict_reader.h"
#include "logging/logging.h"
#include "process_group/resolve_executable.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExpectedCommand =
    "expected a JSON argv array such as '[\"python3\",\"-m\",\"pytest\",\"tests/test_bug.py\"]' (or an object with "
    "argv, cwd, timeoutSeconds); shell command lines are not accepted";

// An array gives only argv and leaves cwd and timeout unset. Anything else must open as an object
// with a required argv and an optional cwd and timeoutSeconds, and finish is called once those
// three are read.
Result<RawCommand> read_raw_command(const nlohmann::json& value) {
  RawCommand raw;
  if (value.is_array()) {
    QH_TRY_ASSIGN(argv, json_get<std::vector<std::string>>(value));
    raw.argv = std::move(argv);
    return raw;
  }
  QH_TRY_ASSIGN(r, ObjectReader::open(value));
  QH_TRY_ASSIGN(argv, r.required<std::vector<std::string>>("argv"));
  QH_TRY_ASSIGN(cwd, r.optional<std::string>("cwd"));
  QH_TRY_ASSIGN(timeout, r.optional<uint32_t>("timeoutSeconds"));
  QH_TRY_STATUS(r.finish());
  raw.argv = std::move(argv);
  raw.cwd = std::move(cwd);
  raw.timeout_seconds = timeout;
  return raw;
}

// Any of * ? [ ] { } anywhere in the value counts as a glob.
bool has_glob(std::string_view value) { return value.find_first_of("*?[]{}") != std::string_view::npos; }

}  // namespace

Result<RawCommand> enroll_parse_command_json(std::string_view text) {
  auto value = json_parse_strict(text);
  // A strict-parse error and a shape error are folded into one result, so both take the same path
  // below.
  auto raw = value.ok() ? read_raw_command(*value) : Result<RawCommand>(std::move(value).error());
  if (!raw.ok()) {
    // The detailed reason goes only to the debug log; the user sees the single expected-form
    // message.
    log_record(LogLevel::Debug, fmt::format("command argument not read: {}", raw.error().to_string()));
    return AppError(std::string(kExpectedCommand));
  }
  if (raw->argv.empty() || raw->argv.front().empty()) return AppError("the argv array needs a program first");
  return raw;
}

Result<AllowedPath> enroll_parse_allow_path(std::string_view value) {
  if (has_glob(value)) {
    return AppError(fmt::format(
        "--allow-path {}: globs are not accepted; name a directory with a trailing slash (src/) or an exact file",
        value));
  }
  AllowedPath entry;
  entry.path = std::string(value);
  entry.kind = AllowedPathKind::File;
  // Example: "src/" becomes path "src" of kind Directory, and "README.md" stays a File; only one
  // trailing slash is removed.
  if (!entry.path.empty() && entry.path.back() == '/') {
    entry.path.pop_back();
    entry.kind = AllowedPathKind::Directory;
  }
  QH_TRY_STATUS(allowed_path_validate(entry).context(fmt::format("--allow-path {}", value)));
  return entry;
}

std::optional<fs::path> path_search_executable(std::string_view path_env, std::string_view name) {
  size_t start = 0;
  // The <= bound gives the text after the last colon its turn. "/usr/bin::/bin" yields "/usr/bin",
  // "" and "/bin", and an empty PATH yields one empty entry, which is skipped.
  while (start <= path_env.size()) {
    size_t colon = path_env.find(':', start);
    if (colon == std::string_view::npos) colon = path_env.size();
    const fs::path entry(path_env.substr(start, colon - start));
    start = colon + 1;
    if (entry.empty() || entry.is_relative()) continue;
    if (!is_executable_file(entry / name)) continue;
    std::error_code ec;
    // Only the directory is canonicalised, falling back to the entry as written when that fails;
    // the name is joined unresolved.
    fs::path dir = fs::canonical(entry, ec);
    if (ec) dir = entry;
    return dir / name;
  }
  return std::nullopt;
}

Result<MaintenanceCommand> maintenance_command_build(const RawCommand& raw, std::string_view id,
                                                     const std::optional<std::string>& path_env,
                                                     uint32_t default_timeout_secs) {
  if (raw.argv.empty()) return AppError("the argv array needs a program first");
  const std::string& program = raw.argv.front();
  MaintenanceCommand command;
  if (program.starts_with('/')) {
    if (!is_executable_file(program)) return AppError(fmt::format("{} is not an executable file", program));
    command.program = program;
  } else if (program.find('/') != std::string::npos) {
    return AppError(fmt::format(
        "`{0}` is a relative path; a policy pins installed executables, so run repository scripts through their "
        "interpreter, e.g. [\"python3\", \"{0}\"]",
        program));
  } else {
    // Without a PATH value, a bare name is never found.
    const auto found = path_env ? path_search_executable(*path_env, program) : std::nullopt;
    if (!found)
      return AppError(fmt::format("`{}` was not found on PATH; install it or give its absolute path", program));
    if (!is_valid_utf8(found->native())) return AppError(fmt::format("{} is not valid UTF-8", display_path(*found)));
    command.program = found->string();
  }
  command.id = std::string(id);
  // Example: ["python3", "-m", "pytest"], with python3 in a canonical /usr/bin on PATH, gives
  // program "/usr/bin/python3" and args ["-m", "pytest"].
  command.args.assign(raw.argv.begin() + 1, raw.argv.end());
  command.cwd = raw.cwd.value_or(".");
  // An absent cwd becomes "." and an absent timeout becomes the caller's default, both before
  // maintenance_command_validate sees them.
  command.timeout_seconds = raw.timeout_seconds.value_or(default_timeout_secs);
  QH_TRY_STATUS(maintenance_command_validate(command));
  return command;
}

}  // namespace qh
