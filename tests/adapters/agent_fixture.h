#pragma once
// Test scaffolding for the agents' stores: a private home with a workspace,
// copies of the fixture stores under tests/fixtures/agents/<agent>, and
// stand-in agent programs.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/agent_kind.h"
#include "adapters/install/agent_install.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {

// A temporary home (HOME points at it for the test's lifetime) holding the
// workspace "proj" and a second project "other".
class AgentHome {
 public:
  AgentHome();
  ~AgentHome();
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;

  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path workspace() const { return home() / "proj"; }
  std::filesystem::path other() const { return home() / "other"; }

  // Copies the agent's fixture store to a fresh directory and returns it.
  // In file contents and names, @WORKSPACE@, @OTHER@, @HOME@, @STORE@ (the
  // copy itself) and @WORKSPACE_ENC@ (Claude's project directory name) are
  // replaced; every "<name>.sql" file becomes the SQLite database "<name>".
  std::filesystem::path install_store(std::string_view agent, std::string_view dest_name = {});

  // An installation whose configuration directory is `cfg`.
  AgentInstall install(const std::filesystem::path& cfg, const std::filesystem::path& binary = {}) const;

  // A program named after the agent that runs the stand-in with these
  // variables set (probes see only an allow-listed environment, so the
  // settings travel inside the program).
  std::filesystem::path standin(std::string_view agent, const std::map<std::string, std::string>& vars = {},
                                std::string_view file_name = {});

  // No agent is installed until the test installs one: PATH holds only the
  // system's programs, no agent's program override is set, and the data
  // home is "qh" beside the home.
  void without_agents();
  // The data home without_agents() sets.
  std::filesystem::path data_home() const { return tmp_ / "qh"; }

  // Sets a variable for the rest of the test.
  void set_env(const std::string& name, std::optional<std::string> value);

  std::string substitute(std::string text, const std::filesystem::path& store) const;

 private:
  TempDir tmp_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The fixture directory of one agent.
std::filesystem::path agent_fixture_dir(std::string_view agent);
// Sets a file's modification time (seconds since the epoch, may be negative).
void set_mtime(const std::filesystem::path& p, int64_t unix_secs);
// Runs SQL into a new database file.
void build_sqlite(const std::filesystem::path& db, const std::string& sql);

}  // namespace qh::test
