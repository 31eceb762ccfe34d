#pragma once
// Launch profiles: saved ways of starting an agent in a project (agent,
// model, extra arguments, required environment variables), in the
// workspace's `.quillhart/profiles.json`. Variables are stored by name only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/agent_kind.h"
#include "base/result.h"

namespace qh {

struct LaunchProfile {
  std::string name;
  AgentKind agent = AgentKind::Claude;
  std::optional<std::string> model;
  std::vector<std::string> args;
  std::vector<std::string> env_vars;
  std::filesystem::path cwd;  // where it was added: the agent's working directory

  bool operator==(const LaunchProfile&) const = default;
};

std::filesystem::path launch_profiles_path(const std::filesystem::path& workspace);

// The file's text: a pretty-printed array, keys name, agent, model, args,
// env_vars, cwd. Fails when a text is not UTF-8.
Result<std::string> launch_profiles_to_json(const std::vector<LaunchProfile>& profiles);
// Reads that array. Each profile is an object (name, agent and cwd
// required; model absent or null; args and env_vars default to empty; a key
// given twice refused; other keys ignored) or an array of its six values.
Result<std::vector<LaunchProfile>> launch_profiles_from_json(std::string_view text);

// The workspace's profiles; none without a file. Errors: "read {path}",
// "parse {path}", each over its cause.
Result<std::vector<LaunchProfile>> load_launch_profiles(const std::filesystem::path& workspace);
// Replaces the file whole through a private (0600) temporary file and a
// rename, so a crash never loses the profiles and `--arg` values stay
// private. Errors: "create .quillhart directory", "serialize profiles",
// "write {path}".
Status save_launch_profiles(const std::filesystem::path& workspace, const std::vector<LaunchProfile>& profiles);

// Stable sort by name, comparing bytes.
void sort_launch_profiles(std::vector<LaunchProfile>& profiles);

// The program path (invalid UTF-8 replaced), "--model" and the model when
// set, then the args in order.
std::vector<std::string> launch_profile_argv(const LaunchProfile& profile, const std::filesystem::path& program);

}  // namespace qh
