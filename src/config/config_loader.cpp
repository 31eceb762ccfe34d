/*
 * Finds and loads the layered configuration. Discovery walks up from the starting directory to the
 * nearest .git and refuses anything inside the data home. Loading reads the user file, then the
 * project file, then the environment overrides, and each layer appends (value, source) pairs to
 * one list and its problems to another. If any problem is found, only the problems are returned.
 * Otherwise every registry key starts at its default and is overwritten by each later pair for it,
 * so the last layer wins. provider_settings_from_config then narrows selected entries into
 * fixed-width fields.
 */
#include "config/config_loader.h"

#include <fmt/format.h>

#include <system_error>

#include "config/config_values.h"
#include "core/env.h"
#include "core/files.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qh {

namespace {

namespace fs = std::filesystem;

// When canonicalisation fails, e.g. because the path does not exist, the path is used as given, so
// later comparisons are only lexical.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Lexically normal, without a trailing separator, so that components compare.
fs::path comparable(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // Drops the empty last component that a trailing separator leaves, so "/a/b/" compares equal to
  // "/a/b". The root "/" has no relative part and is kept.
  if (!n.empty() && !n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// Whether `inner` is `outer` or lies below it, comparing whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  fs::path a = comparable(inner);
  fs::path b = comparable(outer);
  auto ia = a.begin();
  // Compares whole components, so "/home/qh2" does not count as within "/home/qh" even though its
  // text starts with it. Every component of outer must be matched.
  for (auto ib = b.begin(); ib != b.end(); ++ib, ++ia) {
    if (ia == a.end() || *ia != *ib) return false;
  }
  return true;
}

bool same_path(const fs::path& a, const fs::path& b) { return comparable(a) == comparable(b); }

bool is_regular_following_links(const fs::path& p) {
  std::error_code ec;
  // fs::status follows symlinks. An error reports a status that is not a regular file, so false is
  // returned instead of throwing.
  return fs::is_regular_file(fs::status(p, ec));
}

// Which of the two configuration files is being read.
enum class ConfigFileKind { User, Project };

// Reads and checks one file; appends its values or problems.
void load_file(const fs::path& path, ConfigFileKind kind, std::vector<std::pair<ConfigFileValue, ConfigSource>>& values,
               std::vector<ConfigProblem>& problems) {
  const bool project = kind == ConfigFileKind::Project;
  ConfigFileRead read = read_config_file(path);
  // A missing file adds neither values nor problems. A read problem stops the file before parsing.
  if (std::holds_alternative<ConfigFileMissing>(read)) return;
  if (auto* problem = std::get_if<ConfigProblem>(&read)) {
    problems.push_back(std::move(*problem));
    return;
  }
  ParsedConfigFile parsed = parse_config_text(path, std::get<std::string>(read), project);
  for (auto& p : parsed.problems) problems.push_back(std::move(p));
  for (auto& v : parsed.values) {
    ConfigSource source = ConfigSourceFile{path, v.line, project};
    values.emplace_back(std::move(v), std::move(source));
  }
}

}  // namespace

fs::path user_config_path(const fs::path& data_home) { return data_home / "config.toml"; }

std::optional<fs::path> find_project_config(const fs::path& data_home, const fs::path& start_dir) {
  // The start must canonicalise; if it cannot, the search is skipped and only a debug record is
  // written. The data home falls back to its given form.
  fs::path home = canonical_or_same(data_home);
  std::error_code ec;
  fs::path start = fs::canonical(start_dir, ec);
  if (ec) {
    log_record(LogLevel::Debug,
               fmt::format("no project config looked for from {}: {}", display_path(start_dir), ec.message()));
    return std::nullopt;
  }
  // Job clones live inside the data home; their settings are never applied.
  if (within(start, home)) return std::nullopt;

  std::optional<fs::path> root;
  // Stops at the first directory that has a .git entry of any type; symlink_status does not follow
  // it. The walk ends at the root, where parent_path returns the same path.
  for (fs::path dir = start;; dir = dir.parent_path()) {
    std::error_code probe;
    if (fs::exists(fs::symlink_status(dir / ".git", probe))) {
      root = dir;
      break;
    }
    if (dir == dir.parent_path()) break;
  }
  if (!root) return std::nullopt;

  fs::path candidate = *root / ".quillhart" / "config.toml";
  if (!is_regular_following_links(candidate)) return std::nullopt;
  // A candidate that resolves to the user config file is not read a second time as the project
  // file.
  if (same_path(canonical_or_same(candidate), user_config_path(home))) return std::nullopt;
  return candidate;
}

Result<std::optional<fs::path>> resolve_project_config(const fs::path& data_home,
                                                       const std::optional<fs::path>& project_dir,
                                                       const fs::path& start_dir) {
  if (!project_dir) return find_project_config(data_home, start_dir);
  // A folder that is not there is a mistake to report, not a project without
  // settings.
  QH_TRY_ASSIGN(dir, existing_directory(*project_dir));
  fs::path home = canonical_or_same(data_home);
  // Unlike discovery, an explicit folder inside the data home is an error rather than a quiet "no
  // project". This path also requires no .git and does no same-file check.
  if (within(dir, home)) {
    return AppError(fmt::format("{} is inside $QUILLHART_HOME; job clones are never read as project config",
                                display_path(dir)));
  }
  fs::path candidate = dir / ".quillhart" / "config.toml";
  // A folder without the file is a success that holds no path.
  if (!is_regular_following_links(candidate)) return std::optional<fs::path>();
  return std::optional<fs::path>(candidate);
}

ConfigLoad load_config(const fs::path& data_home, const std::optional<fs::path>& project_config,
                       const EnvLookup& env) {
  std::vector<std::pair<ConfigFileValue, ConfigSource>> values;
  std::vector<ConfigProblem> problems;

  fs::path user_path = user_config_path(data_home);
  load_file(user_path, ConfigFileKind::User, values, problems);
  if (project_config) load_file(*project_config, ConfigFileKind::Project, values, problems);

  // Only keys with an environment variable take an override. The text is trimmed before parsing,
  // and a bad value is located as "env NAME". These pairs come last, so they beat both files;
  // their line is 0.
  for (const auto& spec : CONFIG_KEYS) {
    if (!spec.env_var) continue;
    std::string name(*spec.env_var);
    auto text = env(name);
    if (!text) continue;
    auto check = config_detail::parse_config_env_value(spec, trim(*text));
    if (!check.value) {
      problems.push_back(ConfigProblem{"env " + name, std::move(check.problem)});
      continue;
    }
    values.emplace_back(ConfigFileValue{&spec, std::move(*check.value), 0}, ConfigSourceEnv{name});
  }

  // One problem anywhere discards every value, including values from layers that had none.
  if (!problems.empty()) return problems;

  EffectiveConfig config;
  config.user_config_path = user_path;
  config.project_config_path = project_config;
  config.entries.reserve(CONFIG_KEYS.size());
  // Entries follow registry order, so config_key_index turns a spec into its entry's position.
  for (const auto& spec : CONFIG_KEYS) {
    config.entries.push_back(ConfigEntry{ConfigSourceDefault{}, clone_config_default_value(spec), &spec});
  }
  // Later layers come later in the list, so the last value of a key wins.
  for (auto& [value, source] : values) {
    // E.g. a user file with jobs.timeout_seconds = 600 and QUILLHART_JOBS_TIMEOUT_SECONDS=900 ends
    // with 900 and the environment as its source.
    ConfigEntry& entry = config.entries[config_key_index(*value.spec)];
    entry.value = std::move(value.value);
    entry.source = std::move(source);
  }
  return config;
}

// Copies the static default into an owned value; a list of string views becomes a vector of
// strings.
ConfigValue clone_config_default_value(const ConfigKeySpec& spec) {
  const auto& d = spec.default_value;
  switch (d.kind) {
    case ConfigDefault::Kind::None: return std::monostate{};
    case ConfigDefault::Kind::Integer: return d.integer;
    case ConfigDefault::Kind::Bool: return d.boolean;
    case ConfigDefault::Kind::List: {
      std::vector<std::string> items;
      for (auto item : d.list) items.emplace_back(item);
      return items;
    }
  }
  return std::monostate{};
}

ProviderSettings provider_settings_from_config(const std::vector<ConfigEntry>& entries) {
  auto find = [&](std::string_view key) -> const ConfigValue* {
    for (const auto& e : entries) {
      if (e.spec && e.spec->key == key) return &e.value;
    }
    return nullptr;
  };
  // A value that is missing, not an integer, or outside 0..max reads as 0, so the narrowing casts
  // below never truncate; e.g. jobs.max_handoffs is limited to 0xFF before the uint8_t cast.
  auto integer = [&](std::string_view key, int64_t max) -> int64_t {
    const ConfigValue* v = find(key);
    const int64_t* i = v ? std::get_if<int64_t>(v) : nullptr;
    return (i && *i >= 0 && *i <= max) ? *i : 0;
  };
  constexpr int64_t kU32 = 0xFFFFFFFF;
  ProviderSettings s;
  // priority and include_evidence keep ProviderSettings' own initial values when the entry is
  // missing or holds another type.
  if (const ConfigValue* v = find("providers.priority")) {
    if (const auto* list = std::get_if<std::vector<std::string>>(v)) s.provider_priority = *list;
  }
  s.provider_timeout_secs = static_cast<uint32_t>(integer("providers.timeout_seconds", kU32));
  s.job_timeout_secs = static_cast<uint32_t>(integer("jobs.timeout_seconds", kU32));
  s.max_handoffs = static_cast<uint8_t>(integer("jobs.max_handoffs", 0xFF));
  s.retention_older_than_days = static_cast<uint32_t>(integer("retention.older_than_days", kU32));
  s.retention_keep = static_cast<uint32_t>(integer("retention.keep", kU32));
  if (const ConfigValue* v = find("retention.include_evidence")) {
    if (const bool* b = std::get_if<bool>(v)) s.include_evidence = *b;
  }
  return s;
}

Result<EffectiveConfig> load_config_for_command(const fs::path& data_home, const fs::path& start_dir,
                                                const EnvLookup& env) {
  // The project file is always found by discovery from start_dir; no explicit folder is taken
  // here.
  auto project = find_project_config(data_home, start_dir);
  ConfigLoad load = load_config(data_home, project, env);
  if (auto* problems = std::get_if<std::vector<ConfigProblem>>(&load)) {
    return AppError(render_config_problems(*problems) + "\nfix the config (see `quillhart config validate`)");
  }
  return std::get<EffectiveConfig>(std::move(load));
}

}  // namespace qh
