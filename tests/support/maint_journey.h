#pragma once
// The world of the `maint run` end-to-end tests: a project whose
// reproduction (tests/test_bug.py) fails until src/app.txt says "fixed",
// published as a local bare origin; GitHub as the stand-in gh shows it
// (octo/app, id 4242, on main, cloned from that origin, no open pull request
// until one is created); and the agent stand-in as claude and as codex,
// whose turn runs a fix script.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/gh_standin.h"
#include "support/run_binary.h"

namespace qh::test {

void journey_write(const std::filesystem::path& p, const std::string& text);
std::string journey_read(const std::filesystem::path& p);

class MaintJourney {
 public:
  MaintJourney();

  // GitHub's answers as above. Issues come with issue().
  void github();
  // GitHub from now on answers afresh, with `first` tried before the usual
  // answers (the calls so far stay recorded).
  void github_again(const std::vector<GhAnswer>& first = {});
  // The agent stand-in's settings; it counts its turns in <dir>/turns.
  void standin(const std::string& text);
  // Issue `number` as GitHub shows it, labelled by `login` with `permission`.
  void issue(uint64_t number, const std::string& title = "Crash on empty input",
             const std::string& body = "Run tests/test_bug.py", const std::string& login = "octocat",
             const std::string& permission = "write");
  // `maint enroll` of octo/app with a unit check that always passes.
  void enroll();
  // `maint run --repo octo/app --label maintenance` and `extra`.
  RunResult run(std::vector<std::string> extra = {});
  // `maint get <job_id> --json`, parsed.
  nlohmann::json job_json(const std::string& job_id);
  // The job id of the `nth` "job: <id> (<state>)" line of a text report.
  static std::string job_id_of(const std::string& out, size_t nth = 0);
  // The gh calls whose first two arguments are `a` and `b`.
  std::vector<std::vector<std::string>> calls_starting(const std::string& a, const std::string& b) const;
  // The private clone of issue `number`.
  std::filesystem::path workspace(uint64_t number) const;

  Sandbox sb_;
  GhStandin gh_;
  std::filesystem::path origin_;
  std::filesystem::path settings_;
  std::filesystem::path fix_script_;
};

}  // namespace qh::test
