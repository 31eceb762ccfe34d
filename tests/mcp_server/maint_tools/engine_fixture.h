#pragma once
// A data home for the engine tools run in-process: the stand-in `gh` (fed
// through GhStandin under the test's HOME), the stand-in own executable
// (recording under its own directory), enrolled repositories, jobs put in
// the real job store, and callers of any tenant.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "maintenance/job_store/job_create.h"
#include "maintenance/job_store/job_queries.h"
#include "maintenance/job_store/job_store_db.h"
#include "maintenance/policy/policy_fixture.h"
#include "maintenance/policy/policy_json.h"
#include "mcp_server/maint_tools/context.h"
#include "mcp_server/principal.h"
#include "mcp_server/tools/catalogue.h"
#include "mcp_server/tool_host.h"
#include "support/build_paths.h"
#include "support/conversation_rows.h"
#include "support/gh_standin.h"
#include "support/job_store_rows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {

class EngineToolsTest : public ::testing::Test {
 protected:
  EngineToolsTest()
      : home_env_("HOME", tmp_.path().string()),
        standin_env_("QH_STANDIN_DIR", (tmp_ / "standin").string()),
        gh_(tmp_.path()) {
    std::filesystem::create_directories(tmp_ / "standin");
    std::filesystem::create_directories(home());
    paths_.data_home = home();
    paths_.gh = std::filesystem::path(fixtures_path()) / "bin" / "gh";
    // A copy per test: the provider-order probe is remembered per path for
    // the life of the process.
    std::filesystem::create_directories(tmp_ / "bin");
    std::filesystem::copy_file(std::filesystem::path(fixtures_path()) / "bin" / "quillhart-standin",
                               tmp_ / "bin" / "quillhart");
    paths_.own_executable = tmp_ / "bin" / "quillhart";
    // The default limits stay: a busy machine must not time out a stand-in;
    // the tests of the limits shorten them.
  }

  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path standin(std::string_view file) const { return tmp_ / "standin" / file; }
  void standin_write(std::string_view file, std::string_view text) const {
    std::ofstream(standin(file), std::ios::binary) << text;
  }

  // Writes the enrollment of the policy's repository under `dir_name`
  // (default owner--name).
  void enroll(MaintenancePolicy policy = sample_policy(), std::optional<std::string> dir_name = std::nullopt,
              bool with_intake = true) const {
    const std::string dir = dir_name ? *dir_name : [&] {
      std::string d = policy.repository.name;
      d.replace(d.find('/'), 1, "--");
      return d;
    }();
    tmp_.write("home/maintenance/" + dir + "/policy.json", *maintenance_policy_to_pretty_json(policy));
    if (with_intake) tmp_.write("home/maintenance/" + dir + "/intake.json", *intake_to_pretty_json(Intake{}));
  }

  static McpPrincipal principal(std::string tenant = "local") {
    McpPrincipal p;
    p.tenant = std::move(tenant);
    return p;
  }
  McpPrincipal with_auth(std::string tenant) const {
    McpPrincipal p = principal(std::move(tenant));
    p.auth_dir = home() / "auth";
    return p;
  }

  EngineResult call(std::string_view tool, const nlohmann::json& args, const McpPrincipal& who) const {
    const McpToolDef* def = mcp_find_tool(tool);
    EXPECT_NE(def, nullptr) << tool;
    if (def == nullptr) return ControlError{ControlErrorCode::Internal, "no tool " + std::string(tool)};
    return run_engine_tool(*def, args, who, paths_);
  }
  EngineResult call(std::string_view tool, const nlohmann::json& args) const { return call(tool, args, principal()); }

  // The answer, failing the test on an error.
  static nlohmann::json answer(const EngineResult& r) {
    if (const auto* e = std::get_if<ControlError>(&r)) {
      ADD_FAILURE() << control_error_code_name(e->code) << ": " << e->message;
      return nullptr;
    }
    return std::get<nlohmann::json>(r);
  }
  // "code: message", or "ok".
  static std::string error_text(const EngineResult& r) {
    if (const auto* e = std::get_if<ControlError>(&r)) {
      return std::string(control_error_code_name(e->code)) + ": " + e->message;
    }
    return "ok";
  }

  JobStore store() const {
    auto s = job_store_open(home());
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return std::move(s).value();
  }
  JobRecord create_job(std::string tenant = "local", uint64_t issue = 7, std::string repository = "octo/app") const {
    JobStore s = store();
    JobCreateRequest request;
    request.tenant_id = std::move(tenant);
    request.owner = "tester";
    request.repository = std::move(repository);
    request.repository_id = 42;
    request.issue_number = issue;
    request.branch = "quillhart/issue-" + std::to_string(issue);
    auto created = job_store_create_job(s, request, clock_now_ms());
    EXPECT_TRUE(created.ok()) << created.error().to_string();
    return created->job;
  }
  JobRecord job(const std::string& id, const std::string& tenant = "local") const {
    JobStore s = store();
    auto found = job_store_get_checked(s, tenant, id);
    EXPECT_TRUE(found.ok() && found->has_value()) << id;
    return **found;
  }
  void sql(const std::string& statement) const { job_store_sql(home(), statement); }

  // The stand-in's recorded argument vectors.
  std::vector<std::vector<std::string>> standin_calls() const { return standin_records("calls"); }
  std::vector<std::vector<std::string>> standin_env() const { return standin_records("env"); }
  std::vector<std::vector<std::string>> standin_records(std::string_view file) const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(standin(file));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      size_t at = 0;
      for (size_t sep; (sep = line.find('\037', at)) != std::string::npos; at = sep + 1) {
        fields.push_back(line.substr(at, sep - at));
      }
      if (at < line.size()) fields.push_back(line.substr(at));
      out.push_back(std::move(fields));
    }
    return out;
  }
  // Sets a stored job's state and update time.
  void set_job(const std::string& id, std::string_view state, int64_t updated_at_ms) const {
    sql(fmt::format("UPDATE jobs SET state='{}', updated_at_ms={} WHERE job_id='{}'", state, updated_at_ms, id));
  }
  // How many `maint run` children (not probes) the stand-in saw.
  size_t standin_runs() const {
    size_t n = 0;
    for (const auto& c : standin_calls()) n += c.size() > 2 && c[2] != "--help";
    return n;
  }
  size_t standin_probes() const { return standin_calls().size() - standin_runs(); }
  // Waits until the job's state is no longer queued (or the limit passes).
  bool wait_left_queued(const std::string& id) const {
    return wait_until([&] { return job(id).state != JobState::Queued; }, std::chrono::seconds(20));
  }

  TempDir tmp_;
  ScopedEnv home_env_;
  ScopedEnv standin_env_;
  GhStandin gh_;
  EnginePaths paths_;
};

}  // namespace qh::test
