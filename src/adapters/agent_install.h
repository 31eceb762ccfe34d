#pragma once
// Where an agent's program lives on this machine and where it keeps its data:
// the record every agent's reader takes. adapters/install/ finds it.

#include <filesystem>
#include <string>

namespace qh {

struct AgentInstall {
  std::filesystem::path binary_path;  // as found, not canonicalised; the ssh client for Hermes
  std::string version;                // what the program reports, or "unknown"
  std::filesystem::path config_dir;   // configuration or data directory (may not exist)
  std::string source;                 // "env", "path", "app-bundle", "fallback-dir" or "hermes.toml"

  bool operator==(const AgentInstall&) const = default;
};

}  // namespace qh
