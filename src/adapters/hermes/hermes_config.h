#pragma once
// hermes.toml: how the remote Hermes agent is reached (an SSH lane, and a
// gateway lane that nothing here uses beyond reading it).

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace qh {

struct SshLane {
  std::string host;
  std::optional<std::string> remote_cwd;
  std::string remote_command = "hermes";

  bool operator==(const SshLane&) const = default;
};

struct GatewayLane {
  std::string base_url;
  std::string token_env;

  bool operator==(const GatewayLane&) const = default;
};

struct HermesConfig {
  std::optional<SshLane> ssh;
  std::optional<GatewayLane> gateway;
};

// Nothing when the file does not exist; "could not read {path}" or
// "corrupt Hermes config at {path}" (each with its cause) otherwise.
Result<std::optional<HermesConfig>> load_hermes_config(const std::filesystem::path& path);

// The first problem of a lane, as one of six fixed messages.
Status validate_ssh_lane(const SshLane& lane);

// The valid SSH lane of `dir`/hermes.toml, or nothing (silently) for a
// missing, unreadable or corrupt file, no lane, or an invalid lane.
std::optional<SshLane> load_hermes_lane_config(const std::filesystem::path& dir);

}  // namespace qh
