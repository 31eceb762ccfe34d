#pragma once
// The trusted per-repository maintenance policy and intake: which GitHub
// repository, which paths a fix may change, which exact commands reproduce
// an issue and must pass afterwards, which providers may work and within
// which budget. Members are in the order of their JSON keys.

#include <cstdint>
#include <string>
#include <vector>

#include "maintenance/maint_provider.h"

namespace qh {

struct RepositoryIdentity {
  uint64_t id = 0;   // GitHub's repository id
  std::string name;  // owner/name

  bool operator==(const RepositoryIdentity&) const = default;
};

enum class AllowedPathKind : uint8_t { File, Directory };

// A `file` entry admits exactly its path; a `directory` entry every path
// below it.
struct AllowedPath {
  std::string path;  // repository-relative, "/"-separated, no trailing "/"
  AllowedPathKind kind = AllowedPathKind::File;

  bool operator==(const AllowedPath&) const = default;
};

// Run as the argument vector `program` + `args`, never through a shell.
struct MaintenanceCommand {
  std::string id;
  std::string program;  // absolute path of an installed executable
  std::vector<std::string> args;
  std::string cwd = ".";  // "." is the repository root
  uint32_t timeout_seconds = 0;

  bool operator==(const MaintenanceCommand&) const = default;
};

// The policy's providers are the maintenance engine's two; policy.json
// names them "claudeApi" and "codexApi".
using PolicyProvider = MaintProvider;

struct MaintenanceBudget {
  uint32_t attempt_timeout_seconds = 0;
  uint32_t job_timeout_seconds = 0;
  uint64_t max_cost_microusd = 0;
  uint8_t max_code_repair_iterations = 0;
  uint8_t max_test_repair_iterations = 0;
  uint8_t max_review_repair_iterations = 0;
  uint8_t max_handoffs = 0;

  bool operator==(const MaintenanceBudget&) const = default;
};

struct MaintenancePolicy {
  std::string revision;
  RepositoryIdentity repository;
  std::vector<AllowedPath> allowed_paths;
  std::vector<MaintenanceCommand> commands;
  std::vector<std::string> reproduction_ids;
  std::vector<std::string> required_check_ids;
  std::vector<PolicyProvider> providers;  // first choice first
  MaintenanceBudget budget;

  bool operator==(const MaintenancePolicy&) const = default;
};

// What every job of the repository carries besides the policy.
struct Intake {
  std::vector<std::string> regression_test_paths;
  std::vector<std::string> acceptance_criteria;

  bool operator==(const Intake&) const = default;
};

}  // namespace qh
