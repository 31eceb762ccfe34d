#pragma once
// A project for `pr fix` tests: a checkout whose GitHub remote is
// git@github.com:Acme/Widget.git, fetched without a network through the ssh
// stand-in from a local bare repository holding refs/pull/<n>/head; the gh
// stand-in's answers for one pull request; and claude and codex stand-ins
// that record their arguments, environment and working directory.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/gh_standin.h"
#include "support/run_binary.h"

namespace qh::test {

class PrFixProject {
 public:
  explicit PrFixProject(Sandbox& sb);

  // A new commit on top of the project's HEAD, pushed to refs/pull/<n>/head
  // of the bare repository; its id.
  std::string push_pull_request(uint64_t number);
  // gh's answers for pull request `number` of Acme/Widget: `pr view` with
  // `title`, `pr checks` with `checks`.
  void answer_pull_request(uint64_t number, const std::string& title, const nlohmann::json& checks);
  // The agent stand-in for `agent`, its extra variables baked in; the
  // variables that make the program find it.
  std::map<std::string, std::string> install_agent(const std::string& agent,
                                                   const std::map<std::string, std::string>& vars = {});
  // What the agent's last run recorded.
  std::vector<std::string> agent_args() const;
  std::string agent_env() const;
  std::string agent_cwd() const;

  std::filesystem::path project;
  std::filesystem::path bare;
  GhStandin gh;

 private:
  Sandbox& sb_;
};

}  // namespace qh::test
