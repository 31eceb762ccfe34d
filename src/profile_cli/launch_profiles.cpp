/*
 * Loads and saves a workspace's list of launch profiles as JSON. Reading accepts each record as
 * either a six-element array or an object, and the first bad record fails the whole read. Writing
 * always produces pretty-printed objects, into a private directory, through an atomic write. A
 * missing file loads as an empty list, and launch_profile_argv turns one profile into a command
 * line.
 */
#include "profile_cli/launch_profiles.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "core/text.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// A profiles file holds a handful of short records.
constexpr size_t kMaxProfilesBytes = 16 << 20;

// An unknown agent name fails with an error that lists every name in kAllAgents.
Result<AgentKind> read_agent(const nlohmann::json& v) {
  QH_TRY_ASSIGN(name, json_get<std::string>(v));
  auto agent = agent_kind_from_name(name);
  if (!agent) {
    std::vector<std::string_view> names;
    for (AgentKind k : kAllAgents) names.push_back(agent_kind_name(k));
    return json_unknown_variant(name, names);
  }
  return *agent;
}

// An absent or null model both mean "no model".
Result<std::optional<std::string>> read_model(const nlohmann::json* v) {
  if (!v || v->is_null()) return std::optional<std::string>();
  QH_TRY_ASSIGN(model, json_get<std::string>(*v));
  return std::optional<std::string>(std::move(model));
}

// The array form is positional: name, agent, model, args, env_vars, cwd; only model may be null,
// and every element is required.
Result<LaunchProfile> profile_from_array(const nlohmann::json& v) {
  if (v.size() != 6) return AppError(fmt::format("invalid length {}, expected 6 elements", v.size()));
  LaunchProfile p;
  QH_TRY_ASSIGN(name, json_get<std::string>(v[0]));
  QH_TRY_ASSIGN(agent, read_agent(v[1]));
  QH_TRY_ASSIGN(model, read_model(&v[2]));
  QH_TRY_ASSIGN(args, json_get<std::vector<std::string>>(v[3]));
  QH_TRY_ASSIGN(env_vars, json_get<std::vector<std::string>>(v[4]));
  QH_TRY_ASSIGN(cwd, json_get<std::string>(v[5]));
  return LaunchProfile{std::move(name), agent, std::move(model), std::move(args), std::move(env_vars), cwd};
}

// In the object form, name, agent and cwd are required, while model, args and env_vars may be left
// out, in which case the lists default to empty.
Result<LaunchProfile> profile_from_object(const nlohmann::json& v) {
  QH_TRY_ASSIGN(r, ObjectReader::open(v, "struct LaunchProfile"));
  LaunchProfile p;
  QH_TRY_ASSIGN(name, r.required<std::string>("name"));
  QH_TRY_ASSIGN(agent_value, r.required_value("agent"));
  auto agent = read_agent(*agent_value);
  // Agent errors get "field `agent`" as context, because read_agent itself does not know the field
  // name.
  if (!agent.ok()) return std::move(agent).error().context("field `agent`");
  QH_TRY_ASSIGN(model, read_model(r.optional_value("model")));
  QH_TRY_ASSIGN(args, r.optional<std::vector<std::string>>("args"));
  QH_TRY_ASSIGN(env_vars, r.optional<std::vector<std::string>>("env_vars"));
  QH_TRY_ASSIGN(cwd, r.required<std::string>("cwd"));
  p.name = std::move(name);
  p.agent = *agent;
  p.model = std::move(model);
  p.args = args.value_or(std::vector<std::string>{});
  p.env_vars = env_vars.value_or(std::vector<std::string>{});
  p.cwd = cwd;
  return p;
}

}  // namespace

// The file sits in a hidden directory directly under the workspace root.
fs::path launch_profiles_path(const fs::path& workspace) { return workspace / ".quillhart" / "profiles.json"; }

Result<std::string> launch_profiles_to_json(const std::vector<LaunchProfile>& profiles) {
  JsonWriter w(JsonStyle::Pretty);
  w.begin_array();
  for (const LaunchProfile& p : profiles) {
    const std::string cwd = p.cwd.string();
    // JSON text must be UTF-8, so a cwd that is not valid UTF-8 is reported to the writer through
    // fail.
    if (!is_valid_utf8(cwd)) w.fail(AppError("path contains invalid UTF-8 characters"));
    w.begin_object()
        .member("name", p.name)
        .member("agent", agent_kind_name(p.agent))
        .member("model", p.model)
        .member("args", p.args)
        .member("env_vars", p.env_vars)
        .member("cwd", cwd)
        .end_object();
  }
  w.end_array();
  return std::move(w).finish();
}

Result<std::vector<LaunchProfile>> launch_profiles_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  // The top level must be an array; an object or scalar fails with an invalid-type error.
  if (!value.is_array()) return json_invalid_type(value, "a sequence");
  std::vector<LaunchProfile> out;
  for (const auto& item : value) {
    // Array and object records may be mixed in one file.
    auto profile = item.is_array() ? profile_from_array(item) : profile_from_object(item);
    if (!profile.ok()) return std::move(profile).error();
    out.push_back(std::move(profile).value());
  }
  return out;
}

Result<std::vector<LaunchProfile>> load_launch_profiles(const fs::path& workspace) {
  const fs::path path = launch_profiles_path(workspace);
  // Reads are capped at 16 << 20 = 16777216 bytes, and a final symlink is followed.
  auto text = read_file_limited(path, kMaxProfilesBytes, FinalLink::Follow);
  if (!text.ok()) {
    // Only a missing file means "no profiles"; any other read error carries the file's path as
    // context.
    if (text.error().os_error() == ENOENT) return std::vector<LaunchProfile>{};
    return std::move(text).error().context(fmt::format("read {}", display_path(path)));
  }
  auto profiles = launch_profiles_from_json(*text);
  if (!profiles.ok()) return std::move(profiles).error().context(fmt::format("parse {}", display_path(path)));
  return profiles;
}

Status save_launch_profiles(const fs::path& workspace, const std::vector<LaunchProfile>& profiles) {
  const fs::path path = launch_profiles_path(workspace);
  // The hidden directory is created with private permissions before the text is built, so it can
  // exist even when serialising fails.
  QH_TRY_STATUS(create_private_dirs(path.parent_path()).context("create .quillhart directory"));
  auto text = launch_profiles_to_json(profiles);
  if (!text.ok()) return std::move(text).error().context("serialize profiles");
  return write_file_atomically(path, *text).context(fmt::format("write {}", display_path(path)));
}

void sort_launch_profiles(std::vector<LaunchProfile>& profiles) {
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](const LaunchProfile& a, const LaunchProfile& b) { return a.name < b.name; });
}

std::vector<std::string> launch_profile_argv(const LaunchProfile& profile, const fs::path& program) {
  // Example: model "m1" and args ["-v"] give [program, "--model", "m1", "-v"]; env_vars and cwd
  // are not part of the argv.
  std::vector<std::string> argv{utf8_lossy(program.native())};
  if (profile.model) {
    argv.push_back("--model");
    argv.push_back(*profile.model);
  }
  argv.insert(argv.end(), profile.args.begin(), profile.args.end());
  return argv;
}

}  // namespace qh
